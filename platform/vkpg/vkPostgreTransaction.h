#pragma once

#include <string>

namespace vkPgDb {

class vkPostgreConnection;

// One explicit transaction on a connection, for changes of several statements that
// must take effect together or not at all.
//
// The constructor sends BEGIN; commit() sends COMMIT; a guard destroyed without a
// successful commit rolls the transaction back. While the guard is active, a
// statement that fails leaves the transaction failed (the layer does not roll it
// back by itself as it does elsewhere), so every later statement fails too; and
// after any failure, also of a statement the layer refused before sending it (a
// NUL in its text, a parameter too long), commit() rolls back and returns false.
// A caller that goes on after a failure can never commit half the work. Run any
// number of statements in between, through any query type or ExecStatement on the
// same connection.
//
// No nesting: on a connection that is already inside a transaction the guard does
// not start (isActive false) and touches nothing. The connection must outlive the
// guard; one thread at a time, as for the connection itself.
class vkPostgreTransaction {
 public:
  explicit vkPostgreTransaction(vkPostgreConnection& connection);
  ~vkPostgreTransaction();
  vkPostgreTransaction(const vkPostgreTransaction&) = delete;
  vkPostgreTransaction& operator=(const vkPostgreTransaction&) = delete;

  // True from a successful BEGIN until commit or rollback.
  bool isActive() const { return mActive; }

  // Makes the work permanent. False, with everything rolled back, when the guard is
  // not active, a statement of the transaction failed, something inside it ended
  // the transaction, or the server refused the COMMIT (a deferred constraint, a
  // lost connection). The guard is inactive afterwards either way.
  bool commit();
  // Undoes the work now rather than at the end of the scope. Safe when inactive.
  void rollback();

  // Why BEGIN or commit() failed; empty when they did not.
  const std::string& getLastErrorMsg() const { return mLastError; }

 private:
  void finish();

  vkPostgreConnection& mConnection;
  bool mActive = false;
  std::string mLastError;
};

}  // namespace vkPgDb
