// Access to the PBX's MySQL databases: one connection (`MysqlConnection`), prepared statements
// with bound parameters (`MysqlStatement`), and the agent's thread-safe pool (`DbPool`).
//
// Every value crosses as a bound parameter; column values come back as text (the server's
// own text form of numbers and dates), NULL as std::nullopt. Connections always go over TCP,
// also for the host name "localhost". The password is only handed to the client library; it
// never appears in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

struct st_mysql;
struct st_mysql_stmt;

namespace quorvel {

struct MysqlConfig {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user = "root";
  std::string password;                    // secret: never logged, never in an argument vector
  std::string database;                    // empty: no default database
  // Limits of one connection attempt (TCP connect and handshake) and of each wait for the
  // server to take or send data. A server that stops answering (frozen, its host gone) makes a
  // call fail after these instead of blocking its caller for ever.
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds readTimeout{10};
  std::chrono::seconds writeTimeout{10};
  // The server's own limit on each statement of the session (MariaDB's max_statement_time, set
  // at connect; 0 sets none). Below the read limit, so that a statement that runs too long is
  // ended by the server, which answers with error 1969, before the read limit gives up on the
  // connection while the server goes on running the statement. A server without the setting
  // (MySQL) keeps none, and the connection serves all the same.
  std::chrono::seconds statementTimeout{8};
};

// Every Error of this file that comes from MariaDB carries its error number as `code`. True when
// that number is the server's own (it answered the statement with an error: the server is there
// and the connection still serves); false for the client library's failures (no answer in time,
// the connection lost, the server not reached) and for errors without a number.
bool serverAnswered(const Error& error);

// A bound parameter: SQL NULL, text or integer.
using SqlParam = std::variant<std::nullptr_t, std::string, std::int64_t>;
using SqlParams = std::vector<SqlParam>;
// A column value: its text, or std::nullopt for SQL NULL.
using SqlValue = std::optional<std::string>;
using SqlRow = std::vector<SqlValue>;
using SqlRows = std::vector<SqlRow>;

// The query helpers of the callers treat every failure as a query without rows.
inline SqlRows rowsOrNone(Result<SqlRows> rows) { return rows ? std::move(*rows) : SqlRows{}; }

class MysqlConnection;

// One prepared statement. It must not outlive the connection that prepared it, and like the
// connection it is used by one thread at a time.
class MysqlStatement {
 public:
  MysqlStatement(MysqlStatement&&) noexcept;
  MysqlStatement& operator=(MysqlStatement&&) noexcept;
  ~MysqlStatement();

  // Runs the statement with these parameters (their count must match the placeholders) and
  // keeps its whole result on the client side for next(). A new execute drops the old result.
  Status execute(const SqlParams& params = {});
  // The next row of the last execute; std::nullopt after the last row.
  Result<std::optional<SqlRow>> next();
  // execute() and every row.
  Result<SqlRows> query(const SqlParams& params = {});

  std::size_t columnCount() const { return columns_; }
  // After a failed execute: true when the server answered with an error of its own (it refused
  // the statement with these values), false when the client library failed (no answer in time,
  // the connection lost). Only in the first case is the connection still good.
  bool serverRefused() const;

 private:
  friend class MysqlConnection;
  struct Deleter {
    void operator()(st_mysql_stmt* stmt) const;
  };
  struct Binds;  // result buffers, kept at fixed addresses for the client library

  explicit MysqlStatement(st_mysql_stmt* stmt);
  Error lastError() const;

  std::unique_ptr<st_mysql_stmt, Deleter> stmt_;
  std::unique_ptr<Binds> binds_;
  std::size_t columns_ = 0;
  bool executed_ = false;
};

class MysqlConnection {
 public:
  // Connects at once; a refused login, an unknown database or an unreachable server is the
  // error side.
  static Result<MysqlConnection> connect(const MysqlConfig& config);

  MysqlConnection(MysqlConnection&&) noexcept = default;
  MysqlConnection& operator=(MysqlConnection&&) noexcept = default;
  ~MysqlConnection() = default;

  Result<MysqlStatement> prepare(std::string_view sql);
  // prepare(), execute() and every row.
  Result<SqlRows> query(std::string_view sql, const SqlParams& params = {});
  Status ping();
  // The server's id of this connection (CONNECTION_ID(), the Id of its PROCESSLIST row), known
  // since the handshake: what "KILL QUERY ?" on another connection takes.
  std::uint64_t id() const;

 private:
  struct Deleter {
    void operator()(st_mysql* mysql) const;
  };
  explicit MysqlConnection(st_mysql* mysql) : mysql_(mysql) {}

  std::unique_ptr<st_mysql, Deleter> mysql_;
};

// The agent's pool: thread-safe, opens connections on demand and keeps the idle ones for
// reuse, with no limit on their number or lifetime. A connection whose use failed in any way
// is closed instead of going back, so the next use opens a fresh one: the pool re-opens after
// failures by itself. Creating the pool opens nothing.
class DbPool {
 public:
  explicit DbPool(MysqlConfig config) : config_(std::move(config)) {}
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  // A connection lent out of the pool; it goes back when the lease ends unless discard()ed.
  class Lease {
   public:
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    MysqlConnection& connection() { return *conn_; }
    // The connection failed: close it instead of giving it back.
    void discard() { discarded_ = true; }

   private:
    friend class DbPool;
    Lease(DbPool& pool, MysqlConnection conn) : pool_(&pool), conn_(std::move(conn)) {}

    DbPool* pool_;
    std::optional<MysqlConnection> conn_;
    bool discarded_ = false;
  };

  // An idle connection, or a new one when none is idle.
  Result<Lease> acquire();
  // A new connection, whatever is idle: what tells a server that answers from a connection
  // that failed (an idle one may have gone stale as well).
  Result<Lease> acquireNew();
  // One statement on one pooled connection: prepare, execute, every row.
  Result<SqlRows> query(std::string_view sql, const SqlParams& params = {});
  // Opens a connection if needed and pings it; the error carries the library's text.
  Status ping();

  std::size_t idleCount() const;

 private:
  void giveBack(MysqlConnection conn);

  const MysqlConfig config_;
  mutable std::mutex mutex_;
  std::vector<MysqlConnection> idle_;  // guarded by mutex_
};

}  // namespace quorvel
