// OLEngine configuration-directory check, product id and crash markers.
//
// Crash markers: every initialised engine keeps the pair "init.tmp.a.XXXXXX"
// and "init.tmp.b.XXXXXX" in the working directory, the first open and
// write-locked while the engine lives. The lock is an open-file-description
// lock (F_OFD_SETLK): it belongs to the descriptor, not to the process, so a
// second engine of the same process that opens the file anew sees the
// conflict and never takes a live engine's pair for a crashed run, while
// the lock of a process that died is released by the kernel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/olengine.h"
#include "data/olcache.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

constexpr const char* kDirAssert = "ASSERTINCORRECTDIRECTORYPERMISSION_";
constexpr const char* kCrashAssert = "ASSERTSDKCRASHES_";

bool pathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool OLEngine::validateConfigDir(const std::string& dir, int& rc) {
  std::string path = dir.empty() ? "." : dir;
  // A path made only of separators is the root directory.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  bool ok = false;
  if (stat(path.c_str(), &st) == 0) {
    const mode_t m = st.st_mode;
    ok = (m & (S_IRUSR | S_IRGRP | S_IROTH)) != 0 && (m & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 &&
         (m & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 && S_ISDIR(m);
  }
  rc = ok ? 0 : ORLINDE_RC_INVALID_CONFIG_DIR;
  addAssertStat(kDirAssert, ok ? 1 : 0, ok ? 0 : 1);
  return ok;
}

std::string OLEngine::getproductid() {
  const std::string path = confdir + OLUtils::dir_separator() + kProductIdFile;
  std::string id;
  OLUtils::fileToString(id, path);
  if (id.empty()) {
    time_t now = time(nullptr);
    char stamp[64] = {0};
    ctime_r(&now, stamp);
    std::string seed = stamp;
    seed += std::to_string(random());
    id = OLUtils::getMD5(seed);
    // Through a fresh temporary file renamed into place: a link planted at
    // the name is replaced, never followed out of the directory.
    OLUtils::stringToFile(id, path, true);
  }
  OLUtils::trim(id);
  return id;
}

int OLEngine::lockTempFiles(int fd, int unlock) {
  struct flock fl = {};
  fl.l_type = unlock ? F_UNLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end
  fl.l_pid = 0;  // required by open-file-description locks
  return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : -1;
}

int OLEngine::createInitTempFiles() {
  log.log(kLogWarning, "Creating a new init.tmp\n");
  const std::string work = workingDirectory() + OLUtils::dir_separator();
  std::string pathA;
  int fd = -1;
  if (!OLUtils::openTmpFd(work + kMarkerA, pathA, fd)) return 0;
  if (markerFd != -1) close(markerFd);
  markerFd = fd;
  // Only the owner may open the marker: whoever can open it can take its
  // lock and make a crashed run look alive.
  fchmod(fd, 0600);
  log.log(kLogWarning, "New init.tmp.a file created %s\n", pathA.c_str());
  markerSuffix_ = pathA.substr(pathA.rfind('.') + 1);
  const std::string pathB = work + kMarkerB + markerSuffix_;
  const int fdB = open(pathB.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fdB < 0) return 0;
  close(fdB);
  log.log(kLogWarning, "Corresponding init.tmp.b file created %s\n", pathB.c_str());
  const int rc = lockTempFiles(markerFd, 0);
  if (rc != 0) {
    log.log(kLogWarning, "Problem with locking init.tmp.a file %s. Return code %d\n", pathA.c_str(),
            rc);
    return 0;
  }
  log.log(kLogWarning, "init.tmp.a file was locked properly %s\n", pathA.c_str());
  return 1;
}

void OLEngine::crashCheck() {
  const std::string work = workingDirectory();
  const std::string sep = OLUtils::dir_separator();
  std::vector<std::string> names;
  OLCache::getFilesList(work, "init.tmp", names, false);
  int crashes = 0;
  for (const std::string& name : names) {
    if (name.size() != kMarkerNameLength || name.find(kMarkerB) == std::string::npos) continue;
    const std::string suffix = name.substr(name.rfind('.') + 1);
    const std::string pathA = work + sep + kMarkerA + suffix;
    const std::string pathB = work + sep + name;
    const int fd = open(pathA.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Our own pair (a repeated initialise) is alive: its lock is ours.
    const bool dead = suffix != markerSuffix_ && lockTempFiles(fd, 0) == 0;
    close(fd);
    if (!dead) continue;
    ++crashes;
    const bool removedA = unlink(pathA.c_str()) == 0;
    const bool removedB = removedA && unlink(pathB.c_str()) == 0;
    if (removedA && removedB) {
      log.log(kLogDebug, "Previous crash init.tmp files %s %s were deleted properly\n\n",
              pathA.c_str(), pathB.c_str());
    } else {
      log.log(kLogDebug, "Previous crash init.tmp files %s %s were not deleted properly\n",
              pathA.c_str(), pathB.c_str());
    }
  }
  if (crashes == 0) {
    log.log(kLogWarning, "There was no crash seen previously\n");
    return;
  }
  log.log(kLogWarning,
          "There was a crash on the previous run. Adding assertion. Writing error mstat.\n");
  addAssertStat(kCrashAssert, 0, crashes);
  bool purge;
  {
    OLThreadSafe::SharedGuard hold(optionLock);
    purge = settings.qelsdk_stat_purge;
  }
  if (OLQelsdk* stats = assertionStats()) stats->write_mstat(work, purge ? 1 : 0);
  // The Lua rule data files of a crashed run may be what crashed it.
  std::vector<std::string> luaFiles;
  OLCache::getFilesList(work, "ol24.bin", luaFiles, false);
  for (const std::string& name : luaFiles) {
    if (name.size() == kLuaDataNameLength) unlink((work + sep + name).c_str());
  }
}

void OLEngine::deleteInitTempFiles() {
  const std::string work = workingDirectory() + OLUtils::dir_separator();
  const std::string pathA = work + kMarkerA + markerSuffix_;
  const std::string pathB = work + kMarkerB + markerSuffix_;
  const int rc = markerFd == -1 ? -1 : lockTempFiles(markerFd, 1);
  if (rc != 0) {
    log.log(kLogWarning, "Problem with un-locking init.tmp.a file. Return code %d\n", rc);
  } else {
    log.log(kLogWarning, "init.tmp.a file was un-locked properly\n");
  }
  if (markerFd != -1) {
    const int fd = markerFd;
    if (close(markerFd) == 0) {
      log.log(kLogDebug, "tmpfda was properly closed %d\n", fd);
    } else {
      log.log(kLogDebug, "tmpfda was not properly closed %d\n", fd);
    }
    markerFd = -1;
  }
  // Without a suffix this engine made no pair and removes nothing.
  if (!markerSuffix_.empty()) {
    if (pathExists(pathA)) {
      if (unlink(pathA.c_str()) == 0) {
        log.log(kLogDebug, "init.tmp.a file was deleted after close() %s\n", pathA.c_str());
      } else {
        log.log(kLogDebug, "init.tmp.a file was not properly deleted even after close() %s\n",
                pathA.c_str());
      }
    }
    if (unlink(pathB.c_str()) == 0) {
      log.log(kLogDebug, "init.tmp.b file was successfully deleted %s\n", pathB.c_str());
    } else {
      log.log(kLogDebug, "init.tmp.b file was not properly deleted %s\n", pathB.c_str());
    }
  }
  if (!markerSuffix_.empty() && (pathExists(pathA) || pathExists(pathB))) {
    log.log(kLogDebug, "init.tmp files were not properly deleted %s %s\n", pathA.c_str(),
            pathB.c_str());
    return;
  }
  log.log(kLogDebug, "Both init.tmp files were successfully deleted %s %s\n", pathA.c_str(),
          pathB.c_str());
  addAssertStat(kCrashAssert, 1, 0);
}

}  // namespace Orlinde
