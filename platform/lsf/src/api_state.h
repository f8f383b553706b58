// What the C functions of the client library share: the lock that makes each
// call whole, the error numbers, and storage for the records they hand out.
#pragma once

// The functions the API headers declare are what this library exports; the
// rest of it stays hidden.
#pragma GCC visibility push(default)
#include "lsbatch.h"
#include "lsflocal.h"
#pragma GCC visibility pop

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"

namespace lsflocal {

std::mutex &apiLock();

// Sets lserrno, lsberrno and the detail that the texts add; returns ok().
bool setStatus(const Status &st);
void clearErrors();
void setBatchError(int lsberr, const std::string &detail = std::string());
void setLimError(int lserr, const std::string &detail = std::string());

// Text storage whose char* stay put until the store is cleared.
class TextStore {
public:
    char *add(const std::string &s) {
        texts_.push_back(s);
        return texts_.back().data();
    }
    char **addList(const std::vector<std::string> &items) {
        lists_.emplace_back();
        for (const auto &s : items) lists_.back().push_back(add(s));
        lists_.back().push_back(nullptr);
        return lists_.back().data();
    }
    void clear() {
        texts_.clear();
        lists_.clear();
    }

private:
    std::deque<std::string> texts_;
    std::deque<std::vector<char *>> lists_;
};

std::vector<std::string> namesOf(char **names, int count);

}  // namespace lsflocal
