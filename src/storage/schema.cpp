// The table definitions of schema version 1. Their text is the one
// installations made by earlier versions hold, so a new file has the same
// shape as an old one.
#include "storage/schema.hpp"

#include <array>
#include <string_view>

#include <SQLiteCpp/Statement.h>

namespace velmora {
namespace {

// One table to create if it is absent. For tables that have a row struct, the columns must agree
// with Table<Row>::columns(), in nullability as well: the repository binds null for an empty
// optional, which a NOT NULL column rejects.
struct TableDdl {
  // Must equal the name inside the create text. If they differed, the lookup would miss the table
  // on the next run and the repeated CREATE TABLE would fail because the table exists.
  std::string_view name;
  // A complete statement without IF NOT EXISTS, so it may run only after table_exists has said no.
  // SQLite does not enforce lengths such as VARCHAR(7). An id declared INTEGER with PRIMARY KEY
  // (id) is the rowid itself, which is why insert may leave it out and let SQLite choose one.
  std::string_view create;
  // Full CREATE INDEX statements, with unused slots left as empty views. {} means no index,
  // system_config fills one slot and subscribers fills all four, so a fifth index on a table needs
  // a larger array.
  std::array<std::string_view, 4> indexes;
};

// Referenced tables come first.
constexpr TableDdl kTables[] = {
    {"customers",
     "CREATE TABLE customers (\n"
     "\tid INTEGER NOT NULL, \n"
     "\tname VARCHAR(100) NOT NULL, \n"
     "\tcontact VARCHAR(100), \n"
     "\tcustomer_type VARCHAR(11) NOT NULL, \n"
     "\texpire_at DATETIME, \n"
     "\tremark TEXT, \n"
     "\tsubscribe_token VARCHAR(50), \n"
     "\tcreated_at DATETIME NOT NULL, \n"
     "\tupdated_at DATETIME NOT NULL, \n"
     "\tPRIMARY KEY (id), \n"
     "\tUNIQUE (subscribe_token)\n"
     ")",
     {}},
    {"operation_logs",
     "CREATE TABLE operation_logs (\n"
     "\tid INTEGER NOT NULL, \n"
     "\taction VARCHAR(6) NOT NULL, \n"
     "\ttarget_type VARCHAR(8) NOT NULL, \n"
     "\ttarget_id INTEGER, \n"
     "\ttarget_name VARCHAR(100), \n"
     "\tdetail TEXT, \n"
     "\tip_address VARCHAR(45), \n"
     "\tcreated_at DATETIME NOT NULL, \n"
     "\tPRIMARY KEY (id)\n"
     ")",
     {}},
    {"system_config",
     "CREATE TABLE system_config (\n"
     "\tid INTEGER NOT NULL, \n"
     "\t\"key\" VARCHAR(50) NOT NULL, \n"
     "\tvalue TEXT NOT NULL, \n"
     "\tdescription VARCHAR(200), \n"
     "\tupdated_at DATETIME NOT NULL, \n"
     "\tPRIMARY KEY (id)\n"
     ")",
     {"CREATE UNIQUE INDEX ix_system_config_key ON system_config (\"key\")"}},
    {"system_notices",
     "CREATE TABLE system_notices (\n"
     "\tid INTEGER NOT NULL, \n"
     "\ttitle VARCHAR(200) NOT NULL, \n"
     "\tcontent TEXT NOT NULL, \n"
     "\tnotice_type VARCHAR(20) NOT NULL, \n"
     "\tis_force BOOLEAN NOT NULL, \n"
     "\tis_active BOOLEAN NOT NULL, \n"
     "\tstart_at DATETIME, \n"
     "\tend_at DATETIME, \n"
     "\tcreated_at DATETIME NOT NULL, \n"
     "\tPRIMARY KEY (id)\n"
     ")",
     {}},
    {"domains",
     "CREATE TABLE domains (\n"
     "\tid INTEGER NOT NULL, \n"
     "\tcustomer_id INTEGER, \n"
     "\tdomain VARCHAR(255) NOT NULL, \n"
     "\tssl_status VARCHAR(7) NOT NULL, \n"
     "\tssl_cert_path TEXT, \n"
     "\tssl_key_path TEXT, \n"
     "\tssl_expire_at DATETIME, \n"
     "\tremark TEXT, \n"
     "\tcreated_at DATETIME NOT NULL, \n"
     "\tupdated_at DATETIME NOT NULL, \n"
     "\tPRIMARY KEY (id), \n"
     "\tFOREIGN KEY(customer_id) REFERENCES customers (id) ON DELETE SET NULL, \n"
     "\tUNIQUE (domain)\n"
     ")",
     {}},
    {"servers",
     "CREATE TABLE servers (\n"
     "\tid INTEGER NOT NULL, \n"
     "\tcustomer_id INTEGER, \n"
     "\tname VARCHAR(100) NOT NULL, \n"
     "\tip VARCHAR(45) NOT NULL, \n"
     "\tssh_port INTEGER NOT NULL, \n"
     "\tssh_user VARCHAR(50) NOT NULL, \n"
     "\tssh_password TEXT NOT NULL, \n"
     "\tregion VARCHAR(50), \n"
     "\tstatus VARCHAR(7) NOT NULL, \n"
     "\tis_own BOOLEAN NOT NULL, \n"
     "\tlast_check DATETIME, \n"
     "\tcreated_at DATETIME NOT NULL, \n"
     "\tupdated_at DATETIME NOT NULL, \n"
     "\tPRIMARY KEY (id), \n"
     "\tFOREIGN KEY(customer_id) REFERENCES customers (id) ON DELETE SET NULL\n"
     ")",
     {}},
    {"socks5_proxies",
     "CREATE TABLE socks5_proxies (\n"
     "\tid INTEGER NOT NULL, \n"
     "\tcustomer_id INTEGER, \n"
     "\tip VARCHAR(45) NOT NULL, \n"
     "\tport INTEGER NOT NULL, \n"
     "\tusername VARCHAR(100), \n"
     "\tpassword TEXT, \n"
     "\tregion VARCHAR(100), \n"
     "\tstatus VARCHAR(11) NOT NULL, \n"
     "\tlatency INTEGER, \n"
     "\tlast_check DATETIME, \n"
     "\tremark TEXT, \n"
     "\tcreated_at DATETIME NOT NULL, \n"
     "\tupdated_at DATETIME NOT NULL, \n"
     "\tPRIMARY KEY (id), \n"
     "\tFOREIGN KEY(customer_id) REFERENCES customers (id) ON DELETE SET NULL\n"
     ")",
     {}},
    {"nodes",
     "CREATE TABLE nodes (\n"
     "\tid INTEGER NOT NULL, \n"
     "\tcustomer_id INTEGER NOT NULL, \n"
     "\tserver_id INTEGER NOT NULL, \n"
     "\tsocks5_id INTEGER NOT NULL, \n"
     "\tdomain_id INTEGER, \n"
     "\tname VARCHAR(100) NOT NULL, \n"
     "\tprotocol VARCHAR(13) NOT NULL, \n"
     "\tlisten_port INTEGER NOT NULL, \n"
     "\tuuid VARCHAR(50) NOT NULL, \n"
     "\treality_dest VARCHAR(255), \n"
     "\treality_server_names TEXT, \n"
     "\treality_private_key TEXT, \n"
     "\treality_public_key TEXT, \n"
     "\treality_short_id VARCHAR(20), \n"
     "\tconfig_json TEXT, \n"
     "\tshare_link TEXT, \n"
     "\tsubscribe_token VARCHAR(50), \n"
     "\tstatus VARCHAR(9) NOT NULL, \n"
     "\tlatency INTEGER, \n"
     "\tlast_check DATETIME, \n"
     "\ttraffic_up BIGINT NOT NULL, \n"
     "\ttraffic_down BIGINT NOT NULL, \n"
     "\ttraffic_total BIGINT NOT NULL, \n"
     "\ttraffic_limit BIGINT, \n"
     "\tlast_traffic_sync DATETIME, \n"
     "\texpire_at DATETIME, \n"
     "\tis_expired BOOLEAN NOT NULL, \n"
     "\tis_traffic_exceeded BOOLEAN NOT NULL, \n"
     "\tcreated_at DATETIME NOT NULL, \n"
     "\tupdated_at DATETIME NOT NULL, \n"
     "\tPRIMARY KEY (id), \n"
     "\tFOREIGN KEY(customer_id) REFERENCES customers (id) ON DELETE CASCADE, \n"
     "\tFOREIGN KEY(server_id) REFERENCES servers (id) ON DELETE CASCADE, \n"
     "\tFOREIGN KEY(socks5_id) REFERENCES socks5_proxies (id) ON DELETE CASCADE, \n"
     "\tFOREIGN KEY(domain_id) REFERENCES domains (id) ON DELETE SET NULL\n"
     ")",
     {}},
    {"subscribers",
     "CREATE TABLE subscribers (\n"
     "\tid INTEGER NOT NULL, \n"
     "\tnode_id INTEGER NOT NULL, \n"
     "\tname VARCHAR(100) NOT NULL, \n"
     "\temail VARCHAR(255), \n"
     "\tremark TEXT, \n"
     "\tuuid VARCHAR(36) NOT NULL, \n"
     "\tsubscribe_token VARCHAR(64) NOT NULL, \n"
     "\ttraffic_up BIGINT, \n"
     "\ttraffic_down BIGINT, \n"
     "\ttraffic_total BIGINT, \n"
     "\ttraffic_limit BIGINT, \n"
     "\tlast_traffic_sync DATETIME, \n"
     "\texpire_at DATETIME, \n"
     "\tstatus VARCHAR(20), \n"
     "\tis_enabled BOOLEAN, \n"
     "\tcreated_at DATETIME, \n"
     "\tupdated_at DATETIME, \n"
     "\tPRIMARY KEY (id), \n"
     "\tFOREIGN KEY(node_id) REFERENCES nodes (id)\n"
     ")",
     {"CREATE INDEX ix_subscribers_id ON subscribers (id)",
      "CREATE INDEX ix_subscribers_node_id ON subscribers (node_id)",
      "CREATE UNIQUE INDEX ix_subscribers_subscribe_token ON subscribers (subscribe_token)",
      "CREATE UNIQUE INDEX ix_subscribers_uuid ON subscribers (uuid)"}},
    // This panel's own: the last raw counters read from each node's Xray,
    // so that usage survives its restarts. Older versions ignore it.
    {"node_traffic_marks",
     "CREATE TABLE node_traffic_marks (\n"
     "\tnode_id INTEGER NOT NULL, \n"
     "\traw_up BIGINT NOT NULL, \n"
     "\traw_down BIGINT NOT NULL, \n"
     "\tupdated_at DATETIME NOT NULL, \n"
     "\tPRIMARY KEY (node_id)\n"
     ")",
     {}},
    // The same per subscriber: the last raw per-user counters read.
    {"subscriber_traffic_marks",
     "CREATE TABLE subscriber_traffic_marks (\n"
     "\tsubscriber_id INTEGER NOT NULL, \n"
     "\traw_up BIGINT NOT NULL, \n"
     "\traw_down BIGINT NOT NULL, \n"
     "\tupdated_at DATETIME NOT NULL, \n"
     "\tPRIMARY KEY (subscriber_id)\n"
     ")",
     {}},
};

// Compares names exactly, including case: "Nodes" would not be found where "nodes" is stored,
// although SQLite itself treats both as the same table.
bool table_exists(SQLite::Database& db, std::string_view name) {
  // sqlite_master lists indexes and views as well, so the type test keeps an entry such as
  // ix_subscribers_id from counting as a table.
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  // Parameters count from 1. The view is turned into a std::string, which bind copies, so the
  // temporary may end with this line.
  q.bind(1, std::string(name));
  // A returned row means the table exists; the selected 1 is never read. An SQL error throws
  // SQLite::Exception and so is not mistaken for a missing table.
  return q.executeStep();
}

}  // namespace

// Brings a new or partly filled database up to the list in kTables; on one that already has every
// table it changes nothing. It opens no transaction of its own, so whether tables made before a
// failing statement remain depends on the transaction, if any, around the call.
void create_missing_tables(SQLite::Database& db) {
  // Array order is creation order: customers, servers, socks5_proxies and domains exist before
  // nodes refers to them, and nodes before subscribers.
  for (const TableDdl& t : kTables) {
    // An existing table is skipped whole, its indexes included, and its columns are not compared.
    // A column added to the nodes text therefore reaches new databases only; existing ones need a
    // separate ALTER TABLE.
    if (table_exists(db, t.name)) continue;
    // Has to precede the loop below, since CREATE INDEX needs its table.
    db.exec(std::string(t.create));
    // For system_config this runs one statement and passes over three empty slots; for customers
    // it runs none.
    for (std::string_view ix : t.indexes)
      if (!ix.empty()) db.exec(std::string(ix));
  }
}

}  // namespace velmora
