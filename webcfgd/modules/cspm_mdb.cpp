// The module "mdb": pages list, add, change and delete records of the
// record database, with a cache of up to 300 records for whole lists.
#include "cspm.h"

#include "mdbcli.h"
#include "syscfg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/time.h>

namespace {

// The longest piece of a field that give_fields hands on; the rest of a longer field is dropped.
constexpr size_t max_field = 511;
// The longest strftime format taken from a variable's "%t" suffix; anything beyond is cut.
constexpr size_t max_time_format = 254;

// Prints the wall clock as seconds:microseconds, so that a pair of calls around a database request
// shows in the log how long it took.
void timing(const char *method, int line)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    fprintf(stderr, "%s:%d %d:%d\n", method, line, static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec));
}

// Packs a null-terminated list of strings into one record: each field is its length in two bytes,
// low byte first, then its bytes without a terminator. "abc" becomes 03 00 'a' 'b' 'c', and an
// empty field is just 00 00. give_fields reads the same layout back, so the two must change
// together.
std::string encode(char **fields)
{
    std::string record;
    for (; *fields; fields++) {
        size_t len = strlen(*fields);
        record += static_cast<char>(len & 0xff);
        record += static_cast<char>((len >> 8) & 0xff);
        record += *fields;
    }
    return record;
}

} // namespace

// The offset in seconds of a TZ like "GMT+8", "-5:30" or "+9"; 0 for any
// other form. The minutes take the hours' sign.
long get_timezone2(const char *tz)
{
    if (!tz)
        return 0;
    const char *p = tz;
    if (strncmp(p, "GMT", 3) == 0)
        p += 3;
    if (*p != '+' && *p != '-')
        return 0;
    int sign = *p == '-' ? -1 : 1;
    p++;
    // strtol alone would also take blanks or a second sign, so "+-5" has to be refused here.
    if (*p < '0' || *p > '9')
        return 0;
    char *end;
    long hours = strtol(p, &end, 10);
    long minutes = 0;
    if (*end == ':') {
        const char *m = end + 1;
        if (*m < '0' || *m > '9')
            return 0;
        minutes = strtol(m, &end, 10);
    }
    // Text left over after the number makes the whole zone invalid, so "GMT+8X" gives 0 and not 8
    // hours.
    if (*end != 0 || minutes > 59)
        return 0;
    // Hours above 24 give no offset at all. The limit also keeps the multiplication below from
    // overflowing when strtol returns its largest value.
    if (hours > 24)
        hours = 0, minutes = 0;
    // "GMT+8" gives 28800 and "-5:30" gives -(5 * 3600 + 30 * 60) = -19800.
    return sign * (hours * 3600 + minutes * 60);
}

// Sets a page variable from a record field, with an optional conversion written behind the
// variable's name: "name" takes the field as it is, "name%d" shows seconds as a clock duration,
// and "name%t" plus a strftime format shows a time.
int cspm_mdb_set_field(csp_page *page, const char *variable, const std::string &field)
{
    std::string name = variable;
    // The first '%' ends the name; later ones belong to the format. "start%t%H:%M" sets "start"
    // with the type "t%H:%M", hence the format "%H:%M".
    size_t percent = name.find('%');
    if (percent == std::string::npos)
        return csp_setvar(page, name, field);
    std::string type = name.substr(percent + 1);
    name.resize(percent);
    if (type == "d") {
        long s = atol(field.c_str());
        char text[64];
        // 3725 gives "01:02:05". Hours are not wrapped at a day, so 90000 gives "25:00:00".
        snprintf(text, sizeof text, "%02ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
        return csp_setvar(page, name, text);
    }
    if (type.starts_with("t")) {
        std::string format = type.substr(1, max_time_format);
        constexpr long bound = 1L << 40;  // far beyond any record's time
        // The zone's offset is added first, so that gmtime_r then yields local clock fields: 0
        // with "GMT+8" becomes 28800 and shows as 08:00. The clamp keeps an extreme field value
        // from overflowing in the addition.
        time_t t = static_cast<time_t>(std::clamp(atol(field.c_str()), -bound, bound)) + get_timezone2(getsyscfg("TZ"));
        struct tm tm {};
        gmtime_r(&t, &tm);
        char text[512] = "";
        // With an empty format strftime is skipped and the text stays empty.
        if (!format.empty())
            strftime(text, sizeof text, format.c_str(), &tm);
        std::string value = text;
        const char *clock = getsyscfg("TIME_FORMAT");
        // Only the suffix is added here; whether the hour itself counts to 12 is up to the format.
        // Hour 0 gets AM and hour 12 gets PM.
        if (clock && strncmp(clock, "12", 2) == 0)
            value += tm.tm_hour < 12 ? "AM" : "PM";
        return csp_setvar(page, name, value);
    }
    // An unknown type sets no variable and still returns 0.
    fprintf(stderr, "%s():%d: unknown type\n", "setVar", __LINE__);
    return 0;
}

namespace {

// Gives the record's fields to the variables in turn; extra fields are
// printed. A field's length never reaches past the bytes received.
void give_fields(csp_page *page, const char *record, int length, char **variables, const char *label)
{
    int pos = 0;
    // Two bytes are needed for a length, so a single byte left at the end is ignored.
    while (length - pos >= 2) {
        // Without the unsigned casts a byte of 0x80 or more would turn negative. The bytes 2c 01
        // give 0x2c + 256 = 300.
        int len = static_cast<unsigned char>(record[pos]) | (static_cast<unsigned char>(record[pos + 1]) << 8);
        pos += 2;
        len = std::min(len, length - pos);
        std::string field(record + pos, static_cast<size_t>(std::min<int>(len, max_field)));
        // The position moves by the field's full length, even when only its first 511 bytes were
        // used; otherwise the next length would be read from the middle of this field.
        pos += len;
        // The pointer stops at the list's closing null, so all further fields go to the log.
        if (variables && *variables)
            cspm_mdb_set_field(page, *variables++, field);
        else
            fprintf(stderr, "%s getRecord data: %s\n", label, field.c_str());
    }
}

// Without a variable there is nothing to set, and the callers have already logged the number.
int give_number(csp_page *page, const char *variable, int number)
{
    return variable ? csp_setvar(page, variable, std::to_string(number)) : 0;
}

// Takes the database name and then the fields of the new record, in order. At least one field is
// needed.
int m_add(csp_page *, char **args)
{
    if (cspm_argc(args) < 2)
        return -1;
    std::string record = encode(args + 1);
    return mdb_add(args[0], record.data(), static_cast<int>(record.size())) < 0 ? -1 : 0;
}

// The return value only tells whether enough arguments came; the outcome of mdb_delete is not
// passed on to the page.
int m_delete(csp_page *, char **args)
{
    if (cspm_argc(args) < 2)
        return -1;
    mdb_delete(args[0], atoi(args[1]));
    return 0;
}

int m_update(csp_page *, char **args)
{
    if (cspm_argc(args) < 2)
        return -1;
    // With just a name and a number, args + 2 is the closing null and the record is empty.
    std::string record = encode(args + 2);
    mdb_update(args[0], atoi(args[1]), record.data(), static_cast<int>(record.size()));
    return 0;
}

// Takes database, field and value, and gives the number found to the optional fourth argument.
// Without that argument the number goes to the log only.
int m_search(csp_page *page, char **args)
{
    if (cspm_argc(args) < 3)
        return -1;
    int n = mdb_search(args[0], args[1], args[2]);
    if (!args[3])
        fprintf(stderr, "%s search resutl: idxno = %d", args[0], n);
    return give_number(page, args[3], n);
}

int m_getRecordNo(csp_page *page, char **args)
{
    if (cspm_argc(args) < 1)
        return -1;
    int n = mdb_getRecordNo(args[0]);
    if (!args[1]) {
        fprintf(stderr, "%s getRecordNo: %d", args[0], n);
        return 0;
    }
    fprintf(stderr, "%s:%d getRecordNo: %d\n", __func__, __LINE__, n);
    return give_number(page, args[1], n);
}

// Takes database, index and number, and returns the server's answer in the same way as m_search.
int m_getRecordNoByIndex(csp_page *page, char **args)
{
    if (cspm_argc(args) < 3)
        return -1;
    int n = mdb_getRecordNoByIndex(args[0], args[1], atoi(args[2]));
    if (!args[3])
        fprintf(stderr, "%s getRecordNoByIndex: %d", args[0], n);
    return give_number(page, args[3], n);
}

// Fetches one record by number and spreads its fields over the variables named from the third
// argument on. When the request fails the variables are left as they were, and the method still
// returns 0.
int m_getRecord(csp_page *page, char **args)
{
    if (cspm_argc(args) < 2)
        return -1;
    char record[MDB_RECORD_LEN];
    int length = 0;
    if (mdb_getRecord(args[0], atoi(args[1]), record, &length) == 0)
        give_fields(page, record, length, args + 2, args[0]);
    return 0;
}

int m_getRecordByIndex(csp_page *page, char **args)
{
    if (cspm_argc(args) < 3)
        return -1;
    char record[MDB_RECORD_LEN];
    int length = 0;
    if (mdb_getRecordByIndex(args[0], args[1], atoi(args[2]), record, &length) == 0)
        give_fields(page, record, length, args + 3, args[0]);
    return 0;
}

// One step of a walk over a whole list: database, total, index, the step's position from 1, then
// the variables. The connection stays open between the steps inside mdb_getAllRecordByIndex, which
// closes it when the position equals the total.
int m_getAllRecordByIndex(csp_page *page, char **args)
{
    int argc = cspm_argc(args);
    if (argc < 4)
        return -1;
    char record[MDB_RECORD_LEN];
    int length = 0;
    timing(__func__, __LINE__);
    // The number of variables is also the number of fields read from the stream. A page must
    // therefore name one variable for each field of a record, or the next step would start reading
    // in the middle of a record.
    int r = mdb_getAllRecordByIndex(args[0], atoi(args[1]), args[2], atoi(args[3]), argc - 4, record, &length);
    timing(__func__, __LINE__);
    if (r == 0)
        give_fields(page, record, length, args + 4, args[0]);
    return 0;
}

// Loads a list into the cache in one request; m_getRecordFromMemory then reads it by position. The
// arguments from the fourth on are only counted, to tell how many fields a record has; no variable
// is set here.
int m_getAllRecordByIndexToMemory(csp_page *, char **args)
{
    int argc = cspm_argc(args);
    if (argc < 3)
        return -1;
    timing(__func__, __LINE__);
    // The cap keeps a longer list from being refused: mdb_getAllRecordByIndex2 rejects any count
    // above the number of slots.
    int count = std::min(atoi(args[1]), MDB_CACHE_SLOTS);
    mdb_getAllRecordByIndex2(args[0], count, args[2], argc - 3);
    timing(__func__, __LINE__);
    return 0;
}

// Takes a slot number counted from 1, then the variables. It contacts no server, so it gives what
// the last load left in that slot.
int m_getRecordFromMemory(csp_page *page, char **args)
{
    if (cspm_argc(args) < 1)
        return -1;
    char record[MDB_RECORD_LEN];
    int length = 0;
    if (mdb_getRecordFromMemory(atoi(args[0]), record, &length) < 0) {
        fprintf(stderr, "no cache slot %s\n", args[0]);
        return -1;
    }
    give_fields(page, record, length, args + 1, "memory");
    return 0;
}

const char *mdb_getvar(csp_page *, const char *)
{
    return nullptr;
}

int mdb_setvar(csp_page *, const char *, const char *)
{
    return 0;
}

// The method names that pages use, each with its handler; the pair of nulls ends the table.
const csp_method mdb_methods[] = {{"add", m_add},
                                  {"delete", m_delete},
                                  {"update", m_update},
                                  {"search", m_search},
                                  {"getRecordNo", m_getRecordNo},
                                  {"getRecord", m_getRecord},
                                  {"getRecordByIndex", m_getRecordByIndex},
                                  {"getAllRecordByIndex", m_getAllRecordByIndex},
                                  {"getRecordFromMemory", m_getRecordFromMemory},
                                  {"getRecordNoByIndex", m_getRecordNoByIndex},
                                  {"getAllRecordByIndexToMemory", m_getAllRecordByIndexToMemory},
                                  {nullptr, nullptr}};

int mdb_init()
{
    return 0;
}

} // namespace

const csp_module cspm_mdb = {"mdb", mdb_init, mdb_getvar, mdb_setvar, mdb_methods};
