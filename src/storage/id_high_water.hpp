#pragma once
// Ids that other rows, the traffic history, the event trail and the task
// records name are never given out twice. SQLite alone gives a new row
// max(id) + 1, so the id of a deleted newest row would come back, and the
// new row would adopt whatever still names the old one: a deleted node's
// subscribers, a deleted customer's domains, their history and events.
//
// The table `id_high_water` keeps the highest id each such table has given
// out; inserts (db::insert) take the next one above it. Older versions of
// the panel ignore the table: rows they insert are still counted, since the
// next id is above both the mark and the table's own highest id.
#include <cstdint>
#include <string_view>

#include <SQLiteCpp/Database.h>

namespace velmora::db {

// Whether ids of `table` are kept from being given twice.
bool keeps_ids(std::string_view table);

// The id for a new row of `table`, recorded as given out. Inside a write.
std::int64_t next_id(SQLite::Database& db, std::string_view table);

// Records `id` as given out (a row inserted with an id of its own).
void note_id(SQLite::Database& db, std::string_view table, std::int64_t id);

// Creates the table and raises each mark to the highest id named anywhere
// in the file: the table's own rows, the columns that point at it (where the
// row they name is gone too), the history, the trail and the tasks.
void create_id_high_water(SQLite::Database& db);

}  // namespace velmora::db
