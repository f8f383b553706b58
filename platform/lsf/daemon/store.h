// The service's state in SQLite: every job and reservation, written through
// on each change so that a restart loses nothing.
#pragma once

#include <string>
#include <vector>

#include "job.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lsflocal {

class Store {
public:
    ~Store();
    bool open(const std::string &path, std::string &why);
    void close();
    bool loadJobs(std::vector<Job> &jobs, std::string &why);
    bool loadReservations(std::vector<Reservation> &rsvs, std::string &why);
    bool saveJob(const Job &job);   // insert or replace
    bool saveReservation(const Reservation &r);
    bool deleteReservation(const std::string &id);
    // A transaction: the changes between begin and commit reach the disk together, in one write.
    bool begin();
    bool commit();
    void rollback();  // of the open transaction, when one is still open
    const std::string &lastError() const { return error_; }

private:
    sqlite3_stmt *prepare(const char *sql);
    bool exec(const char *sql);
    bool addColumns(char *&err);
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *saveJob_ = nullptr, *saveRsv_ = nullptr, *delRsv_ = nullptr;
    std::string error_;
};

}  // namespace lsflocal
