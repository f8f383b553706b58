/*
 * Turns the batch service's records into wire fields and back. Host and queue records go one
 * string per field into a Message, in a fixed order that getHost and getQueue read back through
 * Reader, whose ok flag turns false once a field is missing or not a number. Job records are
 * packed instead into one byte string of length-prefixed fields, either whole or narrowed to a
 * column mask; bodyOf puts a record count in front. JobAnswer::take then only indexes where each
 * record starts and its ID, and read decodes one record on demand into views of those bytes, so
 * the bytes must stay unchanged while records are read.
 */
#include "records.h"

#include "lsflocal.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>

namespace lsflocal {

namespace {

std::string num(int64_t v) { return std::to_string(v); }

// Uses to_chars' shortest form that reads back to the same value; if the conversion fails, the
// field becomes "0" rather than empty.
std::string dbl(double v) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

// The numbers of a reader's next field; its ok turns false at one that is not a number.
template <class Fields>
struct Numbers {
    // The base reaches its reader through static_cast (CRTP), so Reader and FieldReader share the
    // parsing while each supplies its own next() and ok; a bad field yields 0 and clears ok
    // instead of stopping the read.
    int32_t i32() {
        auto &r = static_cast<Fields &>(*this);
        int32_t v = 0;
        if (!parseInt32(r.next(), v)) r.ok = false;
        return v;
    }
    int64_t i64() {
        auto &r = static_cast<Fields &>(*this);
        int64_t v = 0;
        if (!parseInt64(r.next(), v)) r.ok = false;
        return v;
    }
};

struct Reader : Numbers<Reader> {
    Reader(const Message &message, size_t &position) : m(message), pos(position) {}
    const Message &m;
    size_t &pos;
    bool ok = true;
    // Past the end it hands back a static empty string and clears ok, so a short message can be
    // read to the end without checks after every field; callers test ok once at the end.
    const std::string &next() {
        static const std::string empty;
        if (pos >= m.size()) {
            ok = false;
            return empty;
        }
        return m[pos++];
    }
    // Rejects text left over after the number (such as "1.5x") as well as infinities and NaN.
    double d() {
        const std::string &s = next();
        double v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) ok = false;
        return v;
    }
    std::string str() { return next(); }
};

}  // namespace

void putHost(Message &m, const HostRec &h) {
    m.push_back(h.name);
    m.push_back(num(h.status));
    m.push_back(num(h.userJobLimit));
    m.push_back(num(h.maxJobs));
    m.push_back(num(h.numJobs));
    m.push_back(num(h.numRUN));
    m.push_back(num(h.numRESERVE));
    m.push_back(num(h.ncpus));
    m.push_back(h.type);
    m.push_back(h.model);
    m.push_back(num(h.maxMem));
    m.push_back(num(h.maxSwap));
    m.push_back(num(h.maxTmp));
    m.push_back(joinList(h.resources, ','));
    m.push_back(num(h.limStatus));
    std::vector<std::string> l;
    for (double v : h.loads) l.push_back(dbl(v));
    m.push_back(joinList(l, ','));
}

// Reads in putHost's order, 16 fields. pos moves even when the record turns out bad. A load that
// is not wholly a number fails at once; otherwise the result also needs every field present and a
// name that validName accepts.
bool getHost(const Message &m, size_t &pos, HostRec &h) {
    Reader r{m, pos};
    h.name = r.str();
    h.status = r.i32();
    h.userJobLimit = r.i32();
    h.maxJobs = r.i32();
    h.numJobs = r.i32();
    h.numRUN = r.i32();
    h.numRESERVE = r.i32();
    h.ncpus = r.i32();
    h.type = r.str();
    h.model = r.str();
    h.maxMem = r.i32();
    h.maxSwap = r.i32();
    h.maxTmp = r.i32();
    h.resources = splitList(r.str(), ',');
    h.limStatus = r.i32();
    h.loads.clear();
    for (const auto &s : splitList(r.str(), ',')) {
        double v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || p != s.data() + s.size()) return false;
        h.loads.push_back(v);
    }
    return r.ok && validName(h.name);
}

void putQueue(Message &m, const QueueRec &q) {
    m.push_back(q.name);
    m.push_back(q.description);
    m.push_back(num(q.priority));
    m.push_back(num(q.qStatus));
    m.push_back(num(q.userJobLimit));
    m.push_back(num(q.hostJobLimit));
    m.push_back(num(q.maxJobs));
    m.push_back(num(q.slotShare));
    m.push_back(num(q.numJobs));
    m.push_back(num(q.numPEND));
    m.push_back(num(q.numRUN));
    m.push_back(q.users);
    m.push_back(q.hosts);
}

// Mirrors putQueue's 13 fields; unlike getHost it does not check the name.
bool getQueue(const Message &m, size_t &pos, QueueRec &q) {
    Reader r{m, pos};
    q.name = r.str();
    q.description = r.str();
    q.priority = r.i32();
    q.qStatus = r.i32();
    q.userJobLimit = r.i32();
    q.hostJobLimit = r.i32();
    q.maxJobs = r.i32();
    q.slotShare = r.i32();
    q.numJobs = r.i32();
    q.numPEND = r.i32();
    q.numRUN = r.i32();
    q.users = r.str();
    q.hosts = r.str();
    return r.ok;
}

namespace {

void appendField(std::string &out, std::string_view v) {
    uint32_t n = uint32_t(v.size());
    // The length goes least significant byte first: "ab" becomes 02 00 00 00 'a' 'b'.
    char b[4] = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char((n >> 24) & 0xff)};
    out.append(b, 4);
    out.append(v);
}

// Numbers travel as decimal text in an ordinary field: -42 becomes length 3 and "-42". Twenty-four
// bytes holds any int64, and a failed conversion would leave an empty field, which the readers
// refuse as a number.
void appendNum(std::string &out, int64_t v) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    appendField(out, std::string_view(buf, ec == std::errc() ? size_t(p - buf) : 0));
}

// Whether a narrow record (a mask other than ~0u) holds the column.
bool holds(uint32_t mask, int column) { return (mask >> column) & 1u; }
// Either host column brings the one execution-host field, so it is counted and written once.
bool holdsHosts(uint32_t mask) { return holds(mask, LSFLOCAL_COL_NUM_EXHOSTS) || holds(mask, LSFLOCAL_COL_EXHOSTS); }

// {3, 17} becomes "3,17"; no reasons gives an empty text.
std::string reasonsText(const std::vector<int32_t> &reasons) {
    std::string rs;
    for (size_t i = 0; i < reasons.size(); ++i) rs += (i ? "," : "") + std::to_string(reasons[i]);
    return rs;
}

}  // namespace

// Must agree field for field with appendJob and readJob, since take steps over records by this
// count. For example, a mask with STATUS and TIMES gives 1 + 1 + 3 = 5.
size_t jobFieldCount(uint32_t mask) {
    if (mask == ~0u) return kJobFields;
    return 1 + holds(mask, LSFLOCAL_COL_STATUS) + holds(mask, LSFLOCAL_COL_USER) + holds(mask, LSFLOCAL_COL_QUEUE) +
           holdsHosts(mask) + 3 * holds(mask, LSFLOCAL_COL_TIMES) + 2 * holds(mask, LSFLOCAL_COL_EXIT) +
           holds(mask, LSFLOCAL_COL_REASONS);
}

// A narrow record puts status before user, while a whole record puts user first, so the two
// layouts cannot be read with each other's mask.
void appendJob(std::string &out, const JobRec &j, uint32_t mask) {
    if (mask != ~0u) {
        appendNum(out, j.id);
        if (holds(mask, LSFLOCAL_COL_STATUS)) appendNum(out, j.status);
        if (holds(mask, LSFLOCAL_COL_USER)) appendField(out, j.user);
        if (holds(mask, LSFLOCAL_COL_QUEUE)) appendField(out, j.queue);
        if (holdsHosts(mask)) appendField(out, joinList(j.exHosts, ' '));
        if (holds(mask, LSFLOCAL_COL_TIMES))
            for (int64_t t : {j.submitTime, j.startTime, j.endTime}) appendNum(out, t);
        if (holds(mask, LSFLOCAL_COL_EXIT)) {
            appendNum(out, j.exitStatus);
            appendNum(out, j.exitInfo);
        }
        if (holds(mask, LSFLOCAL_COL_REASONS)) appendField(out, reasonsText(j.reasons));
        return;
    }
    // 1 + 1 + 1 + 1 + 3 + 1 + 2 + 9 + 2 = 21 fields, matching kJobFields.
    appendNum(out, j.id);
    appendField(out, j.user);
    appendNum(out, j.status);
    appendField(out, reasonsText(j.reasons));
    appendNum(out, j.submitTime);
    appendNum(out, j.startTime);
    appendNum(out, j.endTime);
    appendField(out, joinList(j.exHosts, ' '));
    appendNum(out, j.exitStatus);
    appendNum(out, j.exitInfo);
    for (const std::string *t : {&j.queue, &j.name, &j.command, &j.cwd, &j.outFile, &j.errFile, &j.fromHost,
                                 &j.project, &j.subAdditional})
        appendField(out, *t);
    appendNum(out, j.numProcessors);
    appendNum(out, j.pid);
}

// Prefixes the record count as a four-byte word, least significant byte first, ahead of the packed
// fields; reserve covers exactly those bytes.
std::string bodyOf(const std::string &fields, size_t count) {
    std::string out;
    out.reserve(fields.size() + 4);
    uint32_t n = uint32_t(count);
    char b[4] = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char((n >> 24) & 0xff)};
    out.append(b, 4);
    out.append(fields);
    return out;
}

namespace {

// Reads wire fields in place, one after another.
struct FieldReader : Numbers<FieldReader> {
    FieldReader(std::string_view fields, size_t &position) : body(fields), pos(position) {}
    std::string_view body;
    size_t &pos;
    bool ok = true;
    // Compares remaining sizes rather than adding to pos, so a huge length word cannot overflow;
    // pos only ever moves by checked amounts and stays at or before the end. After one failure,
    // every later call returns empty.
    std::string_view next() {
        if (!ok || body.size() - pos < 4) {
            ok = false;
            return {};
        }
        uint32_t len = getU32(body.data() + pos);
        pos += 4;
        if (len > body.size() - pos) {
            ok = false;
            return {};
        }
        std::string_view v = body.substr(pos, len);
        pos += len;
        return v;
    }
};

}  // namespace

bool readJob(std::string_view fields, size_t &pos, JobView &j, uint32_t mask) {
    FieldReader r{fields, pos};
    if (mask != ~0u) {
        // Resets the view so columns outside the mask hold defaults, not values from a record read
        // before.
        j = JobView{};
        j.id = r.i64();
        if (holds(mask, LSFLOCAL_COL_STATUS)) j.status = r.i32();
        if (holds(mask, LSFLOCAL_COL_USER)) j.user = r.next();
        if (holds(mask, LSFLOCAL_COL_QUEUE)) j.queue = r.next();
        if (holdsHosts(mask)) j.exHosts = r.next();
        if (holds(mask, LSFLOCAL_COL_TIMES)) {
            j.submitTime = r.i64();
            j.startTime = r.i64();
            j.endTime = r.i64();
        }
        if (holds(mask, LSFLOCAL_COL_EXIT)) {
            j.exitStatus = r.i32();
            j.exitInfo = r.i32();
        }
        if (holds(mask, LSFLOCAL_COL_REASONS)) j.reasons = r.next();
        // Running forEachReason with a no-op checks that the reasons text is a comma-separated
        // list of numbers.
        return r.ok && forEachReason(j.reasons, [](int32_t) {});
    }
    j.id = r.i64();
    j.user = r.next();
    j.status = r.i32();
    j.reasons = r.next();
    j.submitTime = r.i64();
    j.startTime = r.i64();
    j.endTime = r.i64();
    j.exHosts = r.next();
    j.exitStatus = r.i32();
    j.exitInfo = r.i32();
    for (std::string_view *t : {&j.queue, &j.name, &j.command, &j.cwd, &j.outFile, &j.errFile, &j.fromHost,
                                &j.project, &j.subAdditional})
        *t = r.next();
    j.numProcessors = r.i32();
    j.pid = r.i32();
    return r.ok && forEachReason(j.reasons, [](int32_t) {});
}

bool JobAnswer::take(std::string_view fields, size_t count, uint32_t mask) {
    clear();
    size_t perRecord = jobFieldCount(mask);
    // Every record has at least the length words of its fields.
    if (count > fields.size() / (4 * perRecord) || fields.size() > UINT32_MAX) return false;
    starts_.reserve(count);
    ids_.reserve(count);
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        starts_.push_back(uint32_t(pos));
        // The ID is read here; the other fields only stepped over until the record is read.
        FieldReader r{fields, pos};
        ids_.push_back(r.i64());
        // Only the lengths of the other fields are checked here; their numbers are parsed when the
        // record is read.
        for (size_t f = 1; f < perRecord; ++f) r.next();
        if (!r.ok) {
            clear();
            return false;
        }
    }
    // Bytes beyond the last record make the whole answer void.
    if (pos != fields.size()) {
        clear();
        return false;
    }
    // Only a view is kept, so fields must stay valid and unchanged until the next take or clear.
    fields_ = fields;
    mask_ = mask;
    return true;
}

bool JobAnswer::read(size_t i, JobView &j) const {
    // i is not checked against size(); callers keep it below.
    size_t pos = starts_[i];
    return readJob(fields_, pos, j, mask_);
}

// Accepts 1 to 63 bytes, each a printable ASCII character other than the listed punctuation:
// "node-01" passes, while "a b" and "x=y" fail.
bool validName(const std::string &s) {
    if (s.empty() || s.size() >= 64) return false;
    for (unsigned char c : s) {
        if (c <= ' ' || c >= 0x7f || c == ',' || c == '[' || c == ']' || c == '(' || c == ')' || c == '!' ||
            c == '#' || c == '\\' || c == '/' || c == '\'' || c == '"' || c == '=')
            return false;
    }
    return true;
}

}  // namespace lsflocal
