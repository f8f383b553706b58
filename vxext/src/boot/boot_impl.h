// The loader's own pieces, shared by its files.
#pragma once

#include <string>

#include "vxboot.h"

namespace vxboot {

// Where a failed attempt leaves its text: the record's message, within the capacity its step started with.
struct loaderState {
    vxBootRecord *record;
    int32_t stepCapacity;
    std::string fileName;   // vxmain.so or vxmaind.so
};

// Tries each entry of a ';'-separated path list; true when a library with vxBoot6 is loaded and bound.
bool loadKernelLibrary(imageServer *server, const std::string &pathList, loaderState &state);
// The boot options block of the last boot, freed at shutdown.
void freeBootOptions();

// An environment variable's value, or false when it is not set.
bool getVariable(const char *name, std::string &value);
// Sets a variable; an empty value is kept as the empty text.
void setVariable(const char *name, const std::string &value);
// The number of characters of a UTF-8 (else Latin-1) text.
size_t characterCount(const std::string &text);

}  // namespace vxboot
