// MariaDB Connector/C behind move-only owners. Results are always stored on the client side
// (mysql_stmt_store_result) so that a caller may stop reading rows at any point without
// leaving the connection out of sync. Every column is fetched as text: each column has a
// 64-byte buffer, and a longer value is fetched again into a buffer of its real length
// (mysql_stmt_fetch_column), so short values cost no allocation beyond their std::string.
#include "common/mysql.h"

#include <errmsg.h>
#include <mysql.h>

#include <array>
#include <cstring>
#include <utility>

namespace quorvel {
namespace {

constexpr unsigned long kColumnBuffer = 64;  // bytes per column before a second fetch

// mysql_library_init is not thread-safe; every entry point goes through here first.
void initLibrary() {
  // A function-local static is initialised once, and threads arriving meanwhile wait for it to
  // finish.
  static const bool done = [] {
    mysql_library_init(0, nullptr, nullptr);
    return true;
  }();
  (void)done;
}

Error mysqlError(unsigned code, const char* text) {
  Error error("Error " + std::to_string(code) + ": " + text);
  error.code = static_cast<int>(code);
  return error;
}

Error connectionError(MYSQL* mysql) { return mysqlError(mysql_errno(mysql), mysql_error(mysql)); }

bool clientCode(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

}  // namespace

bool serverAnswered(const Error& error) {
  return error.code > 0 && !clientCode(static_cast<unsigned>(error.code));
}

// ---- MysqlStatement

struct MysqlStatement::Binds {
  std::vector<MYSQL_BIND> bind;
  std::vector<std::array<char, kColumnBuffer>> buffer;
  std::vector<unsigned long> length;
  std::vector<my_bool> isNull;
  std::vector<my_bool> error;

  // The MYSQL_BIND entries point into the sibling vectors, so none of those may be resized after
  // construction. The library writes each fetched row's bytes, lengths and null flags through
  // these pointers.
  explicit Binds(std::size_t n) : bind(n), buffer(n), length(n), isNull(n), error(n) {
    for (std::size_t i = 0; i < n; ++i) {
      std::memset(&bind[i], 0, sizeof(MYSQL_BIND));
      bind[i].buffer_type = MYSQL_TYPE_STRING;
      bind[i].buffer = buffer[i].data();
      bind[i].buffer_length = kColumnBuffer;
      bind[i].length = &length[i];
      bind[i].is_null = &isNull[i];
      bind[i].error = &error[i];
    }
  }
};

void MysqlStatement::Deleter::operator()(st_mysql_stmt* stmt) const { mysql_stmt_close(stmt); }

MysqlStatement::MysqlStatement(st_mysql_stmt* stmt) : stmt_(stmt) {}
MysqlStatement::MysqlStatement(MysqlStatement&&) noexcept = default;
MysqlStatement& MysqlStatement::operator=(MysqlStatement&&) noexcept = default;
MysqlStatement::~MysqlStatement() = default;

bool MysqlStatement::serverRefused() const {
  const unsigned code = mysql_stmt_errno(stmt_.get());
  return code != 0 && !clientCode(code);
}

Error MysqlStatement::lastError() const { return mysqlError(mysql_stmt_errno(stmt_.get()), mysql_stmt_error(stmt_.get())); }

// Drops the old result, checks the parameter count, binds, runs and stores. executed_ becomes true
// only after the last step, so after a failure next() reports no rows instead of reading a
// half-prepared result.
Status MysqlStatement::execute(const SqlParams& params) {
  MYSQL_STMT* stmt = stmt_.get();
  if (executed_) {
    mysql_stmt_free_result(stmt);
    executed_ = false;
  }
  // The library's bind call takes no array length: it reads one MYSQL_BIND per placeholder, so a
  // shorter list would be read past its end.
  const unsigned long want = mysql_stmt_param_count(stmt);
  if (want != params.size()) {
    return fail("statement takes " + std::to_string(want) + " parameters, " + std::to_string(params.size()) +
                " given");
  }

  std::vector<MYSQL_BIND> in(params.size());
  std::vector<unsigned long> lengths(params.size());
  // Sized up front because the bind entries keep pointers to these elements until
  // mysql_stmt_execute has sent them.
  std::vector<long long> integers(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::memset(&in[i], 0, sizeof(MYSQL_BIND));
    if (const auto* text = std::get_if<std::string>(&params[i])) {
      in[i].buffer_type = MYSQL_TYPE_STRING;
      // The bind struct has no const input pointer, but the library only reads this buffer. params
      // outlives the execute call below, so the text need not be copied first.
      in[i].buffer = const_cast<char*>(text->data());
      in[i].buffer_length = text->size();
      lengths[i] = text->size();
      in[i].length = &lengths[i];
    } else if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
      integers[i] = *number;
      in[i].buffer_type = MYSQL_TYPE_LONGLONG;
      in[i].buffer = &integers[i];
    } else {
      in[i].buffer_type = MYSQL_TYPE_NULL;
    }
  }
  if (!in.empty() && mysql_stmt_bind_param(stmt, in.data()) != 0) return tl::unexpected(lastError());
  if (mysql_stmt_execute(stmt) != 0) return tl::unexpected(lastError());

  // Statements such as INSERT have no result columns, hence no binds_ and nothing to store.
  if (columns_ > 0) {
    if (mysql_stmt_bind_result(stmt, binds_->bind.data()) != 0) return tl::unexpected(lastError());
    if (mysql_stmt_store_result(stmt) != 0) return tl::unexpected(lastError());
  }
  executed_ = true;
  return {};
}

// Fetches into the shared buffers, then copies the non-NULL columns into a new row, so a returned
// row stays valid across later calls. Without a completed execute, or for a statement without
// columns, it answers as if past the last row.
Result<std::optional<SqlRow>> MysqlStatement::next() {
  if (!executed_ || columns_ == 0) return std::optional<SqlRow>{};
  MYSQL_STMT* stmt = stmt_.get();
  const int rc = mysql_stmt_fetch(stmt);
  if (rc == MYSQL_NO_DATA) return std::optional<SqlRow>{};
  // Truncation is expected here: it only says that some value exceeded its buffer, and the loop
  // below fetches that one again.
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return tl::unexpected(lastError());

  Binds& b = *binds_;
  SqlRow row(columns_);
  for (std::size_t i = 0; i < columns_; ++i) {
    if (b.isNull[i]) continue;
    // The library reports the full length even when it cut the value: 64 bytes fit and are taken
    // from the buffer, while a 100-byte value leaves 64 bytes there with length 100 and is fetched
    // again.
    const unsigned long length = b.length[i];
    if (length <= kColumnBuffer) {
      row[i].emplace(b.buffer[i].data(), length);
      continue;
    }
    std::string value(length, '\0');
    unsigned long got = 0;
    MYSQL_BIND one;
    std::memset(&one, 0, sizeof one);
    one.buffer_type = MYSQL_TYPE_STRING;
    one.buffer = value.data();
    one.buffer_length = length;
    one.length = &got;
    if (mysql_stmt_fetch_column(stmt, &one, static_cast<unsigned>(i), 0) != 0) return tl::unexpected(lastError());
    value.resize(std::min(got, length));
    row[i] = std::move(value);
  }
  return std::optional<SqlRow>(std::move(row));
}

// An error part way drops the rows gathered so far, so a caller never gets a partial result.
Result<SqlRows> MysqlStatement::query(const SqlParams& params) {
  if (auto ok = execute(params); !ok) return tl::unexpected(ok.error());
  SqlRows rows;
  for (;;) {
    auto row = next();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return rows;
    rows.push_back(std::move(**row));
  }
}

// ---- MysqlConnection

void MysqlConnection::Deleter::operator()(st_mysql* mysql) const { mysql_close(mysql); }

Result<MysqlConnection> MysqlConnection::connect(const MysqlConfig& config) {
  initLibrary();
  MYSQL* raw = mysql_init(nullptr);
  if (raw == nullptr) return fail("mysql_init: out of memory");
  MysqlConnection conn(raw);

  // TCP even for "localhost", which the client library would otherwise take as its socket.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  auto seconds = [](std::chrono::seconds limit) { return static_cast<unsigned int>(limit.count()); };
  unsigned int connectTimeout = seconds(config.connectTimeout);
  unsigned int readTimeout = seconds(config.readTimeout);
  unsigned int writeTimeout = seconds(config.writeTimeout);
  my_bool reconnect = 0;
  mysql_optionsv(raw, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(raw, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(raw, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  mysql_optionsv(raw, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  mysql_optionsv(raw, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_optionsv(raw, MYSQL_SET_CHARSET_NAME, "utf8mb4");

  const char* database = config.database.empty() ? nullptr : config.database.c_str();
  if (mysql_real_connect(raw, config.host.c_str(), config.user.c_str(), config.password.c_str(), database,
                         config.port, nullptr, 0) == nullptr) {
    return tl::unexpected(connectionError(raw));
  }
  if (config.statementTimeout.count() > 0) {
    auto limited = conn.query("SET SESSION max_statement_time=?", {std::int64_t{config.statementTimeout.count()}});
    // Refused by a server without the setting: no limit of its own, the read limit still holds.
    if (!limited && !serverAnswered(limited.error())) return tl::unexpected(limited.error());
  }
  return conn;
}

Result<MysqlStatement> MysqlConnection::prepare(std::string_view sql) {
  MYSQL_STMT* raw = mysql_stmt_init(mysql_.get());
  if (raw == nullptr) return tl::unexpected(connectionError(mysql_.get()));
  // stmt owns the handle before preparing, so a failed prepare closes it after lastError() has
  // read its text.
  MysqlStatement stmt(raw);
  if (mysql_stmt_prepare(raw, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return tl::unexpected(stmt.lastError());
  }
  stmt.columns_ = mysql_stmt_field_count(raw);
  // Held by pointer so that moving the statement leaves the buffer addresses unchanged.
  if (stmt.columns_ > 0) stmt.binds_ = std::make_unique<MysqlStatement::Binds>(stmt.columns_);
  return stmt;
}

Result<SqlRows> MysqlConnection::query(std::string_view sql, const SqlParams& params) {
  auto stmt = prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  return stmt->query(params);
}

std::uint64_t MysqlConnection::id() const { return mysql_thread_id(mysql_.get()); }

Status MysqlConnection::ping() {
  if (mysql_ping(mysql_.get()) != 0) return tl::unexpected(connectionError(mysql_.get()));
  return {};
}

// ---- DbPool

DbPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)), discarded_(other.discarded_) {
  // A moved-from optional still holds a value, so it is emptied explicitly; the null pool_ also
  // keeps the old lease's destructor from giving anything back.
  other.conn_.reset();
}

DbPool::Lease::~Lease() {
  // A discarded connection stays in conn_ and is closed when that member is destroyed.
  if (pool_ != nullptr && conn_ && !discarded_) pool_->giveBack(std::move(*conn_));
}

Result<DbPool::Lease> DbPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      MysqlConnection conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(conn));
    }
  }
  // Connecting can take up to the connect limit: not under the lock.
  return acquireNew();
}

Result<DbPool::Lease> DbPool::acquireNew() {
  auto conn = MysqlConnection::connect(config_);
  if (!conn) return tl::unexpected(conn.error());
  return Lease(*this, std::move(*conn));
}

void DbPool::giveBack(MysqlConnection conn) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(conn));
}

Result<SqlRows> DbPool::query(std::string_view sql, const SqlParams& params) {
  auto lease = acquire();
  if (!lease) return tl::unexpected(lease.error());
  auto rows = lease->connection().query(sql, params);
  // Every error counts here, a rejected statement as well as a lost connection. The rows are
  // already copied, so the lease may end on return.
  if (!rows) lease->discard();
  return rows;
}

Status DbPool::ping() {
  auto lease = acquire();
  if (!lease) return tl::unexpected(lease.error());
  auto ok = lease->connection().ping();
  if (!ok) lease->discard();
  return ok;
}

std::size_t DbPool::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace quorvel
