/*
 * Runs a PostgreSQL client program as a child process and waits for its end. The program comes
 * from the folder set for the process or, when that is empty, from one derived from the server's
 * version. Connection settings reach the child through a rebuilt environment and a --dbname
 * argument, the password through a temporary file that exists as long as the run. The child's
 * messages, and its output if asked for, come back over pipes that are drained before the exit
 * status is collected.
 */
#include "vkpg/vkPostgreClientProgramRun.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "vkpg/vkPostgreClientPrograms.h"
#include "vkpg/vkPostgreConnection.h"
#include "vkpg/vkPostgreSynchronousGenericQuery.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace vkPgDb {

namespace {

// Guards gFolder; getFolder returns a copy, so a run keeps its folder even if another thread sets
// a new one meanwhile.
std::mutex gFolderMutex;
std::string gFolder;

// What the error text keeps of the program's messages.
const size_t kMaxErrorBytes = 4096;
// What a caller may read of the program's standard output.
const size_t kMaxOutputBytes = 16 * 1024 * 1024;

// The major version's folder in the distribution's layout, from the server's
// version number (150004 for 15.4).
bool ServerProgramFolder(const vkPostgreConnectionParameters& parameters, std::string& folder, std::string& error) {
  // A run that names no database (one that only reads a file) asks the maintenance
  // database, which every cluster has.
  vkPostgreConnectionParameters versionParameters = parameters;
  if (versionParameters.getDatabaseName().empty()) versionParameters.setDatabaseName("postgres");
  vkPostgreConnection connection(versionParameters);
  if (!connection.open()) {
    error = "cannot read the server's version: " + connection.getLastError();
    return false;
  }
  vkPostgreSynchronousGenericQuery query(connection);
  if (!query.execSynchronous("SHOW server_version_num") || query.getResult().getRowCount() != 1) {
    error = "cannot read the server's version: " + query.getLastErrorMsg();
    return false;
  }
  const int64_t version = query.getResult().getValueAsInt64(0, 0);
  // Numbers below 100000 belong to servers before 10, whose major version has two parts: 90624 /
  // 10000 would give "9", not "9.6".
  if (version < 100000) {
    error = "unsupported server version " + query.getResult().getValueAsText(0, 0);
    return false;
  }
  // 150004 / 10000 is 15, which gives /usr/lib/postgresql/15/bin.
  folder = "/usr/lib/postgresql/" + std::to_string(version / 10000) + "/bin";
  return true;
}

// A password file of this user alone, in a folder made for the run that only this
// user may enter, both removed with the object: a file left behind by a process
// killed while its program ran can be neither found nor read by anyone else.
class PasswordFile {
 public:
  // The file goes first because rmdir removes only an empty folder. Both paths are set only after
  // their creation succeeded, so nothing this object did not make is removed.
  ~PasswordFile() {
    if (!mPath.empty()) ::unlink(mPath.c_str());
    if (!mFolder.empty()) ::rmdir(mFolder.c_str());
  }
  bool write(const std::string& password, std::string& error) {
    if (password.find_first_of("\r\n") != std::string::npos || password.find('\0') != std::string::npos) {
      error = "the password holds a line end or a NUL, which a password file cannot hold";
      return false;
    }
    // Matches every host, port, database and login; ':' and '\' are escaped.
    std::string line = "*:*:*:*:";
    // The password a:b\c becomes a\:b\\c; an unescaped ':' would end the field early.
    for (char c : password) {
      if (c == ':' || c == '\\') line += '\\';
      line += c;
    }
    line += '\n';
    const char* directory = ::getenv("TMPDIR");
    std::string pattern = std::string(directory && *directory ? directory : "/tmp") + "/vkpg-pass-XXXXXX";
    // mkdtemp replaces the X's in the string itself, so afterwards the pattern holds the real
    // folder name.
    if (::mkdtemp(&pattern[0]) == nullptr) {  // mode 0700
      error = std::string("cannot create a folder for the password file: ") + std::strerror(errno);
      return false;
    }
    mFolder = pattern;
    const std::string path = mFolder + "/pgpass";
    // O_EXCL makes the call fail rather than reuse an existing file, and O_CLOEXEC keeps the
    // descriptor out of child programs, which get the path instead.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = std::string("cannot create a password file: ") + std::strerror(errno);
      return false;
    }
    // Recorded before the writing, so a file written only in part is removed too.
    mPath = path;
    size_t written = 0;
    // write may take fewer bytes than offered, so the loop goes on from where it stopped; the size
    // check below catches a file cut short.
    while (written < line.size()) {
      const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += size_t(n);
    }
    // Overwrite the copy of the password before it is released.
    std::fill(line.begin(), line.end(), '\0');
    ::close(fd);
    if (written != line.size()) {
      error = "cannot write the password file";
      return false;
    }
    return true;
  }
  const std::string& path() const { return mPath; }

 private:
  std::string mFolder;
  std::string mPath;
};

// dbname='...' with ' and \ escaped: one conninfo keyword, whatever the name holds.
std::string DbnameConninfo(const std::string& name) {
  std::string out = "dbname='";
  for (char c : name) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Picks out inherited variables that must not reach the child, even when the matching parameter is
// empty: a leftover PGHOSTADDR or PGSERVICE could lead it to another server. The '=' in each
// prefix makes the whole name match, so PGHOST= does not cover PGHOSTADDR.
bool IsSetHere(const std::string& entry) {
  static const char* const kOurs[] = {"PGHOST=",    "PGHOSTADDR=", "PGPORT=",           "PGUSER=",
                                      "PGDATABASE=", "PGAPPNAME=", "PGCONNECT_TIMEOUT=", "PGSERVICE="};
  for (const char* prefix : kOurs)
    if (entry.compare(0, std::strlen(prefix), prefix) == 0) return true;
  return false;
}

// Owns both ends of a pipe, 0 for reading and 1 for writing. O_CLOEXEC keeps them out of child
// programs except where they are duplicated on purpose.
class Pipe {
 public:
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  bool open() { return ::pipe2(mFds, O_CLOEXEC) == 0; }
  int end(int which) const { return mFds[which]; }
  // The -1 marks the end as closed, so a second call or the destructor does not close a descriptor
  // number that may have been reused.
  void closeEnd(int which) {
    if (mFds[which] >= 0) ::close(mFds[which]);
    mFds[which] = -1;
  }

 private:
  int mFds[2] = {-1, -1};
};

std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

void vkPostgreClientPrograms::setFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gFolderMutex);
  gFolder = folder;
}

std::string vkPostgreClientPrograms::getFolder() {
  std::lock_guard<std::mutex> lock(gFolderMutex);
  return gFolder;
}

// True only when the program exits with status 0; its messages are then dropped and `error` is
// empty. Standard output goes to `output` if given, else to `outputDescriptor` if not negative,
// else to /dev/null. After a failing exit `output` keeps what was read.
bool RunClientProgram(const std::string& program, const vkPostgreConnectionParameters& parameters,
                      const std::vector<std::string>& arguments, std::string& error, int outputDescriptor,
                      std::string* output) {
  error.clear();
  if (output) output->clear();
  // These values end up in C strings, which would be cut at a NUL and so name something else. The
  // password is checked when its file is written.
  for (const std::string* value : {&parameters.getDatabaseName(), &parameters.getHost(), &parameters.getLogin(),
                                   &parameters.getApplicationName()}) {
    if (value->find('\0') != std::string::npos) {
      error = "a connection parameter holds a NUL";
      return false;
    }
  }
  std::string folder = vkPostgreClientPrograms::getFolder();
  if (folder.empty() && !ServerProgramFolder(parameters, folder, error)) return false;
  const std::string path = folder + "/" + program;
  if (::access(path.c_str(), X_OK) != 0) {
    error = "no program " + path;
    return false;
  }

  // Lives until the function returns, after the child has been waited for, so the file is there
  // whenever the program connects.
  PasswordFile passwordFile;
  const bool ownPassword = !parameters.getPassword().empty();
  if (ownPassword && !passwordFile.write(parameters.getPassword(), error)) return false;

  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    // Only PG variables are passed on, such as PGSSLMODE; the rest of the environment, PATH
    // included, is left out.
    if (text.compare(0, 2, "PG") != 0 || IsSetHere(text)) continue;
    // libpq prefers PGPASSWORD to a password file, so an inherited one would override the password
    // given here. Without a password in the parameters both variables pass through.
    if (ownPassword && (text.compare(0, 11, "PGPASSWORD=") == 0 || text.compare(0, 11, "PGPASSFILE=") == 0)) continue;
    environment.push_back(text);
  }
  // Messages in one language, for the logs.
  environment.push_back("LC_ALL=C");
  if (!parameters.getHost().empty()) environment.push_back("PGHOST=" + parameters.getHost());
  if (parameters.getPort() != 0) environment.push_back("PGPORT=" + std::to_string(parameters.getPort()));
  if (!parameters.getLogin().empty()) environment.push_back("PGUSER=" + parameters.getLogin());
  if (!parameters.getApplicationName().empty()) environment.push_back("PGAPPNAME=" + parameters.getApplicationName());
  if (parameters.getConnectTimeoutSeconds() != 0)
    environment.push_back("PGCONNECT_TIMEOUT=" + std::to_string(parameters.getConnectTimeoutSeconds()));
  if (ownPassword) environment.push_back("PGPASSFILE=" + passwordFile.path());

  std::vector<std::string> argumentTexts;
  argumentTexts.push_back(path);
  // A missing password then fails the connection instead of waiting for someone to type it.
  argumentTexts.push_back("--no-password");
  if (!parameters.getDatabaseName().empty())
    argumentTexts.push_back("--dbname=" + DbnameConninfo(parameters.getDatabaseName()));
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());

  std::vector<char*> argv;
  // The pointers lead into the strings, so argumentTexts and environment must not change from here
  // until the spawn.
  for (std::string& text : argumentTexts) argv.push_back(&text[0]);
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(&text[0]);
  envp.push_back(nullptr);

  Pipe errors, outputs;
  if (!errors.open() || (output && !outputs.open())) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading standard input gives the end at once instead of taking the caller's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output) {
    posix_spawn_file_actions_adddup2(&actions, outputs.end(1), 1);
  } else if (outputDescriptor >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputDescriptor, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, errors.end(1), 2);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its writing ends: while one is open, the reads below would never see the
  // end of the stream.
  errors.closeEnd(1);
  outputs.closeEnd(1);
  // posix_spawn returns the error number itself, so errno is not used here.
  if (spawned != 0) {
    error = "cannot start " + path + ": " + std::strerror(spawned);
    return false;
  }

  // Both streams are read as they come, so the program never blocks on either; an
  // output past its bound is read on and dropped.
  std::string messages;
  bool outputTooLong = false;
  char buffer[4096];
  // poll skips a negative descriptor, so -1 stands for a stream that is not wanted or has ended;
  // the loop runs until both are -1.
  pollfd streams[2] = {{errors.end(0), POLLIN, 0}, {output ? outputs.end(0) : -1, POLLIN, 0}};
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    if (::poll(streams, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int which = 0; which < 2; ++which) {
      if (streams[which].fd < 0 || streams[which].revents == 0) continue;
      const ssize_t n = ::read(streams[which].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        streams[which].fd = -1;
        continue;
      }
      if (which == 0) {
        messages.append(buffer, size_t(n));
        // Keeps the tail, where the final error usually stands. Cutting only above 8192 bytes,
        // back to 4096, avoids moving the text on every read.
        if (messages.size() > 2 * kMaxErrorBytes) messages.erase(0, messages.size() - kMaxErrorBytes);
      } else if (output->size() + size_t(n) > kMaxOutputBytes) {
        // Once set, the flag also stops later, smaller pieces that would still fit, so no text
        // with a gap is built up.
        outputTooLong = true;
      } else if (!outputTooLong) {
        output->append(buffer, size_t(n));
      }
    }
  }
  int status = 0;
  // Collects the child so that it does not stay a zombie; a signal that interrupts the wait only
  // restarts it.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      error = std::string("cannot wait for ") + program + ": " + std::strerror(errno);
      return false;
    }
  }
  if (outputTooLong) {
    output->clear();
    error = program + " wrote more than " + std::to_string(kMaxOutputBytes) + " bytes of output";
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // Up to 8192 bytes may be left from the loop; this brings the text down to its last 4096.
  if (messages.size() > kMaxErrorBytes) messages.erase(0, messages.size() - kMaxErrorBytes);
  error = program + (WIFEXITED(status) ? " exited with status " + std::to_string(WEXITSTATUS(status))
                                       : std::string(" was ended by a signal"));
  if (!OneLine(messages).empty()) error += ": " + OneLine(messages);
  return false;
}

}  // namespace vkPgDb
