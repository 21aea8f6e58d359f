// Server override lines (data set 21) and the merged override file.
#include "config/oloverride.h"

#include <memory>
#include <new>

#include "config/olconfigengine.h"
#include "config/oloptiontable.h"
#include "foundation/olthreadsafe.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {
namespace {

// The override line that installs the built-in formula of num_rule_copies:
// one rule copy when the installation gives memory a weight of 75 or more.
constexpr const char* kInitialOverride =
    "+,opt,num_rule_copies,function option_eval(a) if (tonumber(a.memory) >= 75) then return "
    "\"1\" else return \"2\" end end,0";

std::string Lowered(const std::string& text) {
  std::string out = text;
  OLUtils::lowerstring(out);
  return out;
}

// A field as the reader of override files gives it back as one field: a
// backslash before every backslash, comma and newline.
std::string EscapeField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == ',' || c == '\n') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool IsWholeNumber(const std::string& text) {
  long value = 0;
  return OLUtils::string2long(text, value) == 0;
}

}  // namespace

int OLOverride::parse_start(const std::string& fullName, const std::string& incrName) {
  {
    OLThreadSafe::ExclusiveGuard hold(mergeLock);
    if (fullName == lastFullFile && incrName == lastIncrFile) return kAlreadyApplied;
    lastFullFile = fullName;
    lastIncrFile = incrName;
  }
  unsetAllOptAuto();
  clearMergeMap();
  return 0;
}

void OLOverride::parse_line(const std::vector<std::string>& fields) {
  if (fields.size() < 4) return;
  const std::string kind = Lowered(fields[1]);
  // The lines come from the network: options that name files, hosts or
  // credentials, select TLS or load engine code stay under local control.
  if (kind == "opt" && OLOptionTable::isLocalOnly(Lowered(fields[2]))) {
    log.log(kLogWarning,
            "WARNING: OLOverride : parse_line: option --%s-- may not be set by the update "
            "service\n",
            fields[2].c_str());
    return;
  }
  mergeLine(fields);
  if (kind == "opt") {
    if (fields[0] == "+") {
      long force = 0;
      const bool forced =
          fields.size() > 4 && OLUtils::string2long(fields[4], force) == 0 && force != 0;
      setOptAuto(fields[2], fields[3], forced);
    } else {
      unsetOptAuto(fields[2]);
    }
  } else if (kind == "dns" && fields.size() >= 7) {
    if (!IsWholeNumber(fields[4])) {
      log.log(kLogWarning, "WARNING: OLOverride : parse_line: TTL --%s-- not in correct format\n",
              fields[4].c_str());
    } else if (!IsWholeNumber(fields[5])) {
      log.log(kLogWarning, "WARNING: OLOverride : parse_line: type --%s-- not in correct format\n",
              fields[5].c_str());
    } else if (!IsWholeNumber(fields[6])) {
      log.log(kLogWarning, "WARNING: OLOverride : parse_line: qtype --%s-- not in correct format\n",
              fields[6].c_str());
    }
  }
}

int OLOverride::parse_end() {
  reloadOptions();
  return 0;
}

void OLOverride::mergeLine(const std::vector<std::string>& fields) {
  if (fields.size() < 4) return;
  // Kind and name are kept escaped in the key, so that the key is written
  // as it stands and a comma inside either never splits it differently.
  const std::string key = EscapeField(Lowered(fields[1])) + "," + EscapeField(Lowered(fields[2]));
  if (fields[0] == "+") {
    addToMergeMap(key, fields[3]);
  } else {
    removeFromMergeMap(key);
  }
}

void OLOverride::addToMergeMap(const std::string& key, const std::string& value) {
  OLThreadSafe::ExclusiveGuard hold(mergeLock);
  mergeMap[key] = value;
}

void OLOverride::removeFromMergeMap(const std::string& key) {
  OLThreadSafe::ExclusiveGuard hold(mergeLock);
  mergeMap.erase(key);
}

void OLOverride::clearMergeMap() {
  OLThreadSafe::ExclusiveGuard hold(mergeLock);
  mergeMap.clear();
}

std::map<std::string, std::string> OLOverride::mergeMapCopy() {
  OLThreadSafe::SharedGuard hold(mergeLock);
  return mergeMap;
}

void OLOverride::printmergemap() {
  OLThreadSafe::SharedGuard hold(mergeLock);
  for (const auto& [key, value] : mergeMap) std::printf("%s\t%s\n", key.c_str(), value.c_str());
}

int OLOverride::writeFullFile(const std::string& path) {
  std::unique_ptr<OLDataWriter> writer;
  try {
    if (engine != nullptr) writer = engine->newDataWriter();
  } catch (const std::bad_alloc&) {
    writer.reset();
  }
  if (writer == nullptr || !writer->openWrite(path, true, true)) {
    log.log(kLogWarning,
            "WARNING: OLOverride: OL21 merging failed, because could not open file %s for "
            "writing\n",
            path.c_str());
    return 2;
  }
  bool failed = false;
  {
    OLThreadSafe::SharedGuard hold(mergeLock);
    std::string line;
    for (const auto& [key, value] : mergeMap) {
      try {
        line = "+,";
        line += key;
        line += ',';
        line += EscapeField(value);
        line += '\n';
      } catch (const std::bad_alloc&) {
        failed = true;
        continue;
      }
      const auto len = static_cast<unsigned>(line.size());
      if (writer->write(line.data(), len) != static_cast<int>(len)) failed = true;
    }
  }
  writer->close();
  if (failed) {
    log.log(kLogWarning, "WARNING: OLOverride: OL21 merging failed.\n");
    return 1;
  }
  return 0;
}

int OLOverride::initial_overrides() {
  std::vector<std::string> fields;
  OLUtils::split(fields, kInitialOverride, ",", false, false);
  parse_line(fields);
  parse_end();
  return 1;
}

}  // namespace Orlinde
