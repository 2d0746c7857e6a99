// Client of the record database server on the unix stream socket
// "/tmp/mdb.str". Requests are text lines "<db> <letter> <operands>";
// records are fields of a 16-bit little-endian length and that many bytes.
// Every call opens its own connection, except the list walk, which keeps
// one open from one record to the next. Replies wait at most 5 s.
//
// Names (databases, indexes, fields) with blanks or control characters and
// values with CR or LF are refused before anything is sent.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MDB_RECORD_LEN = 512;
constexpr int MDB_CACHE_SLOTS = 300;

int mdb_add(const char *db, const char *record, int length);
int mdb_delete(const char *db, int n);
int mdb_update(const char *db, int n, const char *record, int length);
int mdb_search(const char *db, const char *field, const char *value);
int mdb_getRecordNo(const char *db);
int mdb_getRecordNoByIndex(const char *db, const char *index, int n);
// The record's bytes into `buffer` (MDB_RECORD_LEN), their count in `length`.
int mdb_getRecord(const char *db, int n, char *buffer, int *length);
int mdb_getRecordByIndex(const char *db, const char *index, int n, char *buffer, int *length);
// Record i of a walk over `total` records: `fields` fields into `buffer`.
int mdb_getAllRecordByIndex(const char *db, int total, const char *index, int i, int fields, char *buffer,
                            int *length);
// Loads `count` records (at most 300) of `fields` fields into the cache.
int mdb_getAllRecordByIndex2(const char *db, int count, const char *index, int fields);
// Cache slot n (1 to 300); -1 outside.
int mdb_getRecordFromMemory(int n, char *buffer, int *length);
// Closes the list walk's connection.
void mdb_close_walk();
// A name that may be sent: not empty, no blank or control character.
bool mdb_valid_name(const char *name);
// A value that may be sent: no CR or LF.
bool mdb_valid_value(const char *value, size_t length);
