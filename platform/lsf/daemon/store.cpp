/*
 * Keeps the service's jobs and reservations in a SQLite database. open checks that the database
 * and its companion files belong to the service, turns on write-ahead logging with full syncs,
 * creates the tables, adds any jobs columns the database lacks and prepares the three statements
 * every save reuses. saveJob and loadJobs map a Job to one row field by field in the same column
 * order, with list fields stored as encoded message bodies and control reasons as comma-separated
 * text. begin, commit and rollback wrap several saves in one transaction, and failures leave their
 * text in error_ or in why.
 */
#include "store.h"

#include <sqlite3.h>

#include <set>

#include "../common/wire.h"
#include "trust.h"

namespace lsflocal {

namespace {

// CREATE TABLE IF NOT EXISTS leaves an existing table and its rows as they are, which is why
// missing columns are added separately. The jobs column order here is the one saveJob binds and
// loadJobs reads.
const char *kSchema =
    "CREATE TABLE IF NOT EXISTS jobs ("
    " id INTEGER PRIMARY KEY, uid INTEGER, gid INTEGER, user TEXT, status INTEGER, queue TEXT, name TEXT,"
    " command TEXT, cwd TEXT, infile TEXT, outfile TEXT, errfile TEXT, fromhost TEXT, project TEXT,"
    " usergroup TEXT, jobgroup TEXT, sla TEXT, app TEXT, subadd TEXT, resreq TEXT, askedhosts BLOB,"
    " environment BLOB, exhosts BLOB, nproc INTEGER, maxproc INTEGER, priority INTEGER, runlimit INTEGER,"
    " exclusive INTEGER, rerunnable INTEGER, submit INTEGER, start INTEGER, end INTEGER, exitstatus INTEGER,"
    " exitinfo INTEGER, pid INTEGER, pidstart INTEGER, ctlreasons TEXT, jobpid INTEGER DEFAULT 0,"
    " killreason INTEGER DEFAULT 0, idemkey TEXT DEFAULT '', begintime INTEGER DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS reservations ("
    " id TEXT PRIMARY KEY, user TEXT, uid INTEGER, host TEXT, slots INTEGER, begin INTEGER, end INTEGER);";

// Columns later versions added, for a state database an earlier version made.
const char *kAddedColumns[][2] = {{"jobpid", "INTEGER DEFAULT 0"}, {"killreason", "INTEGER DEFAULT 0"},
                                  {"idemkey", "TEXT DEFAULT ''"}, {"begintime", "INTEGER DEFAULT 0"}};

// Drops the first four bytes of the encoded message, so the stored blob is exactly what listOf
// later hands to decodeBody.
std::string blobOf(const std::vector<std::string> &v) {
    std::string s = encodeMessage(v);
    return s.substr(4);
}

// A NULL or empty blob, or one that does not decode, reads as an empty list, so one damaged field
// does not fail the whole load.
std::vector<std::string> listOf(const void *p, int n) {
    if (!p || n <= 0) return {};
    auto m = decodeBody(std::string_view(static_cast<const char *>(p), std::size_t(n)));
    return m ? *m : std::vector<std::string>();
}

// Copies by the byte count rather than up to the first zero byte, so text with embedded zero bytes
// comes back whole; a NULL column reads as an empty string.
std::string text(sqlite3_stmt *s, int col) {
    const unsigned char *t = sqlite3_column_text(s, col);
    return t ? std::string(reinterpret_cast<const char *>(t), std::size_t(sqlite3_column_bytes(s, col))) : std::string();
}

}  // namespace

Store::~Store() { close(); }

// Statements are finalized before the connection is closed, because sqlite3_close refuses a
// connection that still has statements. The pointers are nulled so close can run again from the
// destructor after a failed open.
void Store::close() {
    for (sqlite3_stmt *s : {saveJob_, saveRsv_, delRsv_})
        if (s) sqlite3_finalize(s);
    saveJob_ = saveRsv_ = delRsv_ = nullptr;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

// On failure the SQLite message is kept in error_ and null is returned, so callers test the
// pointer.
sqlite3_stmt *Store::prepare(const char *sql) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        return nullptr;
    }
    return s;
}

bool Store::open(const std::string &path, std::string &why) {
    // SQLite opens the database, its -wal and -shm, and a rollback journal it finds (which it would play back into
    // the database) itself: each must be a file of the service's own before it does. The folder is one no other
    // user may write in, so none of them can change between this look and the open, nor appear later in another
    // user's hands.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        if (!ownFileOrAbsent(path + suffix, why)) {
            // Names the folder, which is the path up to its last slash; "/srv/state/jobs.db" gives
            // "/srv/state".
            why = "refused the state folder " + path.substr(0, path.rfind('/')) + ": " + why;
            return false;
        }
    // FULLMUTEX serializes use of the one connection across threads, and CREATE makes the database
    // when it is absent.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // db_ stays null only when SQLite could not allocate a handle at all; otherwise close
        // still releases the handle it made.
        why = "cannot open the state database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        close();
        return false;
    }
    // A statement that meets a lock held elsewhere waits up to five seconds before it fails as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
    char *err = nullptr;
    // Every change is on disk when its statement returns: an acknowledged job survives a crash of the
    // machine, not only of the service.
    if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, &err) !=
            SQLITE_OK ||
        sqlite3_exec(db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK || !addColumns(err)) {
        // err holds SQLite's text when an exec failed; when addColumns failed at its prepare, err
        // is still null and the message is in error_.
        why = "cannot set up the state database " + path + ": " + (err ? err : error_.c_str());
        sqlite3_free(err);
        close();
        return false;
    }
    // INSERT OR REPLACE lets one statement both add a job and rewrite it under the same id. Its 41
    // placeholders are filled by saveJob in this order.
    saveJob_ = prepare(
        "INSERT OR REPLACE INTO jobs (id, uid, gid, user, status, queue, name, command, cwd, infile, outfile,"
        " errfile, fromhost, project, usergroup, jobgroup, sla, app, subadd, resreq, askedhosts, environment,"
        " exhosts, nproc, maxproc, priority, runlimit, exclusive, rerunnable, submit, start, end, exitstatus,"
        " exitinfo, pid, pidstart, ctlreasons, jobpid, killreason, idemkey, begintime) VALUES (?1, ?2, ?3, ?4, ?5,"
        " ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27,"
        " ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37, ?38, ?39, ?40, ?41)");
    saveRsv_ = prepare("INSERT OR REPLACE INTO reservations (id, user, uid, host, slots, begin, end)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    delRsv_ = prepare("DELETE FROM reservations WHERE id = ?1");
    // close finalizes whichever statements were prepared before the one that failed.
    if (!saveJob_ || !saveRsv_ || !delRsv_) {
        why = "cannot prepare the state statements: " + error_;
        close();
        return false;
    }
    return true;
}

// Reads each jobs column name (field 1 of a table_info row) and adds every listed column that is
// missing. Old rows then read the column's default, such as 0 for begintime. If an ALTER fails,
// SQLite's message is left in err.
bool Store::addColumns(char *&err) {
    std::set<std::string> have;
    sqlite3_stmt *s = prepare("PRAGMA table_info(jobs)");
    if (!s) return false;
    while (sqlite3_step(s) == SQLITE_ROW) have.insert(text(s, 1));
    sqlite3_finalize(s);
    for (const auto &[name, type] : kAddedColumns) {
        if (have.count(name)) continue;
        std::string sql = std::string("ALTER TABLE jobs ADD COLUMN ") + name + " " + type;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) return false;
    }
    return true;
}

// Sends no callback and keeps the failure text in error_; it is used for the transaction
// statements.
bool Store::exec(const char *sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error_ = sqlite3_errmsg(db_);
    return false;
}

bool Store::begin() { return exec("BEGIN"); }
bool Store::commit() { return exec("COMMIT"); }

// Rolls back only while a transaction is open, so after a failed BEGIN or a finished COMMIT it
// does nothing.
void Store::rollback() {
    if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
}

bool Store::saveJob(const Job &j) {
    sqlite3_stmt *s = saveJob_;
    sqlite3_reset(s);
    // Resets the statement and clears the previous job's values before binding; i numbers the
    // parameters from 1 in column order.
    sqlite3_clear_bindings(s);
    int i = 1;
    // SQLITE_TRANSIENT makes SQLite copy each value, which the blob binding needs because its
    // string is gone when the lambda returns.
    auto t = [&](const std::string &v) { sqlite3_bind_text(s, i++, v.c_str(), int(v.size()), SQLITE_TRANSIENT); };
    auto n = [&](int64_t v) { sqlite3_bind_int64(s, i++, v); };
    auto b = [&](const std::vector<std::string> &v) {
        std::string blob = blobOf(v);
        sqlite3_bind_blob(s, i++, blob.data(), int(blob.size()), SQLITE_TRANSIENT);
    };
    n(j.id);
    n(j.uid);
    n(j.gid);
    t(j.user);
    n(j.status);
    t(j.queue);
    t(j.name);
    t(j.command);
    t(j.cwd);
    t(j.inFile);
    t(j.outFile);
    t(j.errFile);
    t(j.fromHost);
    t(j.project);
    t(j.userGroup);
    t(j.jobGroup);
    t(j.sla);
    t(j.app);
    t(j.subAdditional);
    t(j.resReq);
    b(j.askedHosts);
    b(j.environment);
    b(j.exHosts);
    n(j.numProcessors);
    n(j.maxProcessors);
    n(j.priority);
    n(j.runLimit);
    n(j.exclusive);
    n(j.rerunnable);
    n(j.submitTime);
    n(j.startTime);
    n(j.endTime);
    n(j.exitStatus);
    n(j.exitInfo);
    n(j.pid);
    // The unsigned start value is stored as a signed 64-bit integer; loadJobs casts it back, which
    // restores the same bits.
    n(int64_t(j.pidStart));
    std::vector<std::string> rs;
    // Reasons {3, 17} are stored as "3,17".
    for (int32_t r : j.ctlReasons) rs.push_back(std::to_string(r));
    t(joinList(rs, ','));
    n(j.jobPid);
    n(j.killReason);
    t(j.key);
    n(j.beginTime);
    // SQLITE_DONE means the row was written. The reset afterwards leaves the statement inactive
    // between saves.
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
        error_ = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// Columns are read by position with a running counter, so the SELECT list must keep saveJob's
// order. Rows come in id order and are appended to jobs.
bool Store::loadJobs(std::vector<Job> &jobs, std::string &why) {
    sqlite3_stmt *s = prepare(
        "SELECT id, uid, gid, user, status, queue, name, command, cwd, infile, outfile, errfile, fromhost,"
        " project, usergroup, jobgroup, sla, app, subadd, resreq, askedhosts, environment, exhosts, nproc,"
        " maxproc, priority, runlimit, exclusive, rerunnable, submit, start, end, exitstatus, exitinfo, pid,"
        " pidstart, ctlreasons, jobpid, killreason, idemkey, begintime FROM jobs ORDER BY id");
    if (!s) {
        why = error_;
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        Job j;
        int c = 0;
        auto n = [&] { return sqlite3_column_int64(s, c++); };
        auto t = [&] { return text(s, c++); };
        auto b = [&] {
            int col = c++;
            return listOf(sqlite3_column_blob(s, col), sqlite3_column_bytes(s, col));
        };
        j.id = n();
        j.uid = uid_t(n());
        j.gid = gid_t(n());
        j.user = t();
        j.status = int32_t(n());
        j.queue = t();
        j.name = t();
        j.command = t();
        j.cwd = t();
        j.inFile = t();
        j.outFile = t();
        j.errFile = t();
        j.fromHost = t();
        j.project = t();
        j.userGroup = t();
        j.jobGroup = t();
        j.sla = t();
        j.app = t();
        j.subAdditional = t();
        j.resReq = t();
        j.askedHosts = b();
        j.environment = b();
        j.exHosts = b();
        j.numProcessors = int32_t(n());
        j.maxProcessors = int32_t(n());
        j.priority = int32_t(n());
        j.runLimit = int32_t(n());
        // Any nonzero value reads as true.
        j.exclusive = n() != 0;
        j.rerunnable = n() != 0;
        j.submitTime = n();
        j.startTime = n();
        j.endTime = n();
        j.exitStatus = int32_t(n());
        j.exitInfo = int32_t(n());
        j.pid = int32_t(n());
        j.pidStart = uint64_t(n());
        // "3,17" gives {3, 17}; a piece that does not parse as a 32-bit integer is skipped.
        for (const auto &r : splitList(t(), ',')) {
            int32_t v;
            if (parseInt32(r, v)) j.ctlReasons.push_back(v);
        }
        j.jobPid = int32_t(n());
        j.killReason = int32_t(n());
        j.key = t();
        j.beginTime = n();
        jobs.push_back(std::move(j));
    }
    sqlite3_finalize(s);
    // The loop also stops on a step error, so any end other than SQLITE_DONE is reported as a
    // failure.
    if (rc != SQLITE_DONE) {
        why = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// No ORDER BY is given, so rows come in whatever order SQLite returns them.
bool Store::loadReservations(std::vector<Reservation> &rsvs, std::string &why) {
    sqlite3_stmt *s = prepare("SELECT id, user, uid, host, slots, begin, end FROM reservations");
    if (!s) {
        why = error_;
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        Reservation r;
        r.id = text(s, 0);
        r.user = text(s, 1);
        r.uid = uid_t(sqlite3_column_int64(s, 2));
        r.host = text(s, 3);
        r.slots = int32_t(sqlite3_column_int64(s, 4));
        r.begin = sqlite3_column_int64(s, 5);
        r.end = sqlite3_column_int64(s, 6);
        rsvs.push_back(r);
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) {
        why = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool Store::saveReservation(const Reservation &r) {
    sqlite3_stmt *s = saveRsv_;
    sqlite3_reset(s);
    // Length -1 reads each string up to its first zero byte. All seven parameters are bound again
    // on every call, so no clearing is needed.
    sqlite3_bind_text(s, 1, r.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, r.user.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, r.uid);
    sqlite3_bind_text(s, 4, r.host.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 5, r.slots);
    sqlite3_bind_int64(s, 6, r.begin);
    sqlite3_bind_int64(s, 7, r.end);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    // A failure returns false without recording a message in error_.
    return rc == SQLITE_DONE;
}

bool Store::deleteReservation(const std::string &id) {
    sqlite3_stmt *s = delRsv_;
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // Deleting an id that has no row still finishes with SQLITE_DONE and counts as success.
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
}

}  // namespace lsflocal
