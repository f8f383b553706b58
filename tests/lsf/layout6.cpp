// The request record as a build for the LSF 6 library sees it (LSF_VERSION 6, no application profile).
#include <cstddef>
#include <vector>

#include "lsbatch.h"

std::vector<std::size_t> submitLayout6() {
    return {sizeof(submit), offsetof(submit, licenseProject), offsetof(submit, jsdlFlag),
            offsetof(submit, correlator), offsetof(submit, cwd)};
}
