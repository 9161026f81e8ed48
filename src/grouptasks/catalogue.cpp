/*
 * Turns group folders on disk into the in-memory catalogue and back into JSON for clients. A load
 * lists the groups folder, reads each folder's index.json through FolderAccess, decodes it
 * leniently and hands the group to the cache, which appends. Decoding is table-driven: each
 * decoder pairs keys with small setters that write into a fresh struct, so a field that is absent
 * or of the wrong type keeps its default. Output goes through to_json overloads that list their
 * keys by hand. Failures travel as Result values, and bad content in an index.json does not stop
 * the load.
 */
#include "grouptasks/catalogue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "grouptasks/catalogue_cache.hpp"
#include "util/strings.hpp"

namespace grouptasks {
namespace {

using OJson = nlohmann::ordered_json;

// ---- decoding ---------------------------------------------------------------------------

// index.json is written by an administrator, but a runaway nesting must not exhaust memory
// or stack in the parser or in our own recursion; counts brackets outside strings.
bool WithinDepth(std::string_view text, int maxDepth) {
  // Runs before the parser, as a single pass without recursion, so its own cost does not grow with
  // the nesting. With a maxDepth of 64 the 65th bracket open at once ends the scan.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and brackets after it
        // are not counted as structure.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      // Surplus closing brackets take the count below zero. That needs no check here, because the
      // parser rejects such text.
      --depth;
    }
  }
  return true;
}

// The setters below hold references to the variables they fill, so a Field must not outlive the
// decoder that built it.
struct Field {
  std::string_view key;
  std::function<void(const OJson&)> set;
};

// Keys in document order, so a later duplicate (or case variant) overrides an earlier one.
void DecodeObject(const OJson& j, std::initializer_list<Field> fields) {
  // Anything but an object leaves all targets at their defaults; a list element such as 5
  // therefore becomes an empty struct.
  if (!j.is_object()) return;
  for (const auto& [key, value] : j.items()) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    // Only without an exact match is case ignored, so "Name" fills "name". Both spellings in one
    // object hit the same setter, and the later one in the document stays.
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (util::EqualsIgnoreCase(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match != nullptr) match->set(value);
  }
}

// A null leaves the value as it is; any other wrong type skips the field.
auto String(std::string& out) {
  return [&out](const OJson& v) {
    if (v.is_string()) out = v.get<std::string>();
  };
}
auto Bool(bool& out) {
  return [&out](const OJson& v) {
    if (v.is_boolean()) out = v.get<bool>();
  };
}
auto Raw(nlohmann::json& out) {
  // Sorted keys on the way out, like any decoded map.
  return [&out](const OJson& v) { out = nlohmann::json(v); };
}
// A null clears the list; a non-array skips it; elements that are not objects stay empty.
template <class T, class Decode>
auto List(std::optional<std::vector<T>>& out, Decode decode) {
  return [&out, decode](const OJson& v) {
    if (v.is_null()) {
      out.reset();
    } else if (v.is_array()) {
      // Built aside and then moved in, so a duplicate key replaces the earlier list as a whole
      // instead of adding to it.
      std::vector<T> list;
      list.reserve(v.size());
      for (const auto& e : v) list.push_back(decode(e));
      out = std::move(list);
    }
  };
}

GlobalInputs DecodeGlobalInputs(const OJson& j) {
  GlobalInputs g;
  DecodeObject(j, {{"parameterName", String(g.ParameterName)},
                   {"type", String(g.Type)},
                   {"displayName", String(g.DisplayName)},
                   {"options", Raw(g.Options)}});
  return g;
}

TaskParameter DecodeTaskParameter(const OJson& j) {
  TaskParameter p;
  DecodeObject(j, {{"parameterName", String(p.ParameterName)},
                   {"type", String(p.Type)},
                   {"displayName", String(p.DisplayName)},
                   {"global", Bool(p.Global)},
                   {"options", Raw(p.Options)}});
  return p;
}

// Only a number > 0 is a time limit; anything else is reported and leaves the task without one.
auto Timeout(std::optional<double>& out, bool& invalid) {
  return [&out, &invalid](const OJson& v) {
    // Unlike the string and boolean setters, null counts as invalid here: null, 0, -5 and "30" all
    // end in the other branch.
    if (v.is_number() && v.get<double>() > 0 && std::isfinite(v.get<double>())) {
      out = v.get<double>();
      // Clears what an earlier duplicate of the key may have set, so the flag speaks for the last
      // value only, like the value itself.
      invalid = false;
    } else {
      out.reset();
      invalid = true;
    }
  };
}

// Only a whole number in 1..max is a limit; anything else is reported and leaves the task without one.
auto WholeLimit(std::optional<std::uint64_t>& out, std::uint64_t max, bool& invalid) {
  return [&out, max, &invalid](const OJson& v) {
    std::optional<std::uint64_t> n;
    // The JSON parser stores whole numbers without a minus sign as unsigned. Negative ones are
    // neither unsigned nor float, leave n empty and are reported below.
    if (v.is_number_unsigned()) {
      n = v.get<std::uint64_t>();
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      // Accepts whole numbers written as floats, such as 512.0 or 5e2, and refuses 1.5. The range
      // is tested before the cast, because converting a double that does not fit the integer type
      // is undefined behaviour.
      if (std::isfinite(d) && d >= 1 && d <= static_cast<double>(max) && std::floor(d) == d) n = static_cast<std::uint64_t>(d);
    }
    if (n && *n >= 1 && *n <= max) {
      out = *n;
      invalid = false;
    } else {
      out.reset();
      invalid = true;
    }
  };
}

Task DecodeTask(const OJson& j) {
  Task t;
  // The setters only raise these flags. The messages wait until the whole object is decoded, since
  // name and scriptPath may come after the limits in the file.
  bool invalidTimeout = false;
  bool invalidMemory = false;
  bool invalidProcesses = false;
  DecodeObject(j, {{"name", String(t.Name)},
                   {"onFinish", String(t.OnFinish)},
                   {"undoPossible", Bool(t.UndoPossible)},
                   {"repeatPossible", Bool(t.RepeatPossible)},
                   {"scriptPath", String(t.ScriptPath)},
                   {"parameters", List(t.Parameters, DecodeTaskParameter)},
                   {"timeoutSeconds", Timeout(t.TimeoutSeconds, invalidTimeout)},
                   {"memoryLimitMB", WholeLimit(t.MemoryLimitMB, kMaxTaskMemoryLimitMB, invalidMemory)},
                   {"maxProcesses", WholeLimit(t.MaxProcesses, kMaxTaskProcesses, invalidProcesses)}});
  if (invalidTimeout) {
    spdlog::error("Failed to read timeoutSeconds of task {} (script {}), err: not a number > 0, the task has no own time limit",
                  t.Name, t.ScriptPath);
  }
  if (invalidMemory) {
    spdlog::error("Failed to read memoryLimitMB of task {} (script {}), err: not a whole number from 1 to {}, the task has no own memory limit",
                  t.Name, t.ScriptPath, kMaxTaskMemoryLimitMB);
  }
  if (invalidProcesses) {
    spdlog::error("Failed to read maxProcesses of task {} (script {}), err: not a whole number from 1 to {}, the task has no own process limit",
                  t.Name, t.ScriptPath, kMaxTaskProcesses);
  }
  return t;
}

template <class T>
OJson ListJson(const std::optional<std::vector<T>>& list) {
  // Keeps the difference between a list that was absent (null) and one that was empty ([]).
  if (!list) return nullptr;
  OJson a = OJson::array();
  for (const auto& e : *list) a.push_back(OJson(e));
  return a;
}

// ---- file system ------------------------------------------------------------------------

std::string ErrnoText(const char* op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

util::Result<std::vector<FolderEntry>> ListFolderReal(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return util::Fail(ErrnoText("open", path, errno));
  std::vector<FolderEntry> entries;
  int err = 0;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) {
      err = errno;
      break;
    }
    // Copied at once, because the next readdir may overwrite the entry.
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    // A symlink has its own type, so a link to a directory is not counted as one.
    bool isDir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out; ask without following symlinks.
      struct stat st {};
      std::string full = path + "/" + name;
      isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDir});
  }
  ::closedir(dir);
  // A listing that broke off is a failure, not a shorter list; otherwise groups could go missing
  // unnoticed.
  if (err != 0) return util::Fail(ErrnoText("readdirent", path, err));
  // readdir gives no particular order. Sorting by bytes makes the load order, and so the order of
  // groups within a category, the same on each start.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.Name < b.Name; });
  return entries;
}

util::Result<std::string> ReadFileReal(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(ErrnoText("open", path, errno));
  std::string content;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved first, since close may change errno before the message is built.
      int err = errno;
      ::close(fd);
      return util::Fail(ErrnoText("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

void to_json(OJson& j, const GlobalInputs& v) {
  j = OJson{{"parameterName", v.ParameterName},
            {"type", v.Type},
            {"displayName", v.DisplayName},
            {"options", OJson(v.Options)}};
}

void to_json(OJson& j, const TaskParameter& v) {
  j = OJson{{"parameterName", v.ParameterName},
            {"type", v.Type},
            {"displayName", v.DisplayName},
            {"global", v.Global},
            {"options", OJson(v.Options)}};
}

// Keys are listed by hand, so a new member of Task reaches clients only when it is added here.
void to_json(OJson& j, const Task& v) {
  j = OJson{{"name", v.Name},
            {"onFinish", v.OnFinish},
            {"undoPossible", v.UndoPossible},
            {"repeatPossible", v.RepeatPossible},
            {"scriptPath", v.ScriptPath},
            {"parameters", ListJson(v.Parameters)}};
}

void to_json(OJson& j, const Group& v) {
  j = OJson{{"category", v.Category},
            {"id", v.Id},
            {"name", v.Name},
            {"globalInputs", ListJson(v.GlobalInputs)},
            {"tasks", ListJson(v.Tasks)}};
}

void to_json(OJson& j, const CategoryGroup& v) {
  // Stays null when there are no groups, while a filled list becomes an array.
  OJson groups = nullptr;
  if (!v.Groups.empty()) {
    groups = OJson::array();
    for (const auto& g : v.Groups) groups.push_back(OJson(g));
  }
  j = OJson{{"category", v.Category}, {"groups", std::move(groups)}};
}

Group DecodeGroup(std::string_view text) {
  Group g;
  // Must come before the parse, which is what the depth limit protects.
  if (!WithinDepth(text, kMaxIndexJsonDepth)) return g;
  try {
    OJson j = OJson::parse(text, nullptr, /*allow_exceptions=*/false);
    // Without exceptions the parser reports bad text through a discarded value; g is still
    // untouched here.
    if (j.is_discarded()) return g;
    DecodeObject(j, {{"category", String(g.Category)},
                     {"id", String(g.Id)},
                     {"name", String(g.Name)},
                     {"globalInputs", List(g.GlobalInputs, DecodeGlobalInputs)},
                     {"tasks", List(g.Tasks, DecodeTask)}});
  } catch (const std::exception&) {
    return Group{};  // e.g. out of memory on a huge file: treat like undecodable text
  }
  return g;
}

const FolderAccess& RealFolderAccess() {
  static const FolderAccess access{ListFolderReal, ReadFileReal};
  return access;
}

util::Result<std::optional<Group>> ReadGroupFolder(const std::string& groupsFolder,
                                                   const std::string& folderName,
                                                   const FolderAccess& fs) {
  auto entries = fs.ListFolder(groupsFolder + folderName);
  if (!entries) {
    return util::Fail(
        fmt::format("Failed to read groups directory files, error: {}", entries.error().message));
  }
  // The file name must match exactly, unlike the keys inside the file: "Index.json" does not make
  // a folder a group.
  bool hasIndex = std::any_of(entries->begin(), entries->end(),
                              [](const FolderEntry& e) { return e.Name == "index.json"; });
  if (!hasIndex) return std::optional<Group>{};
  // The folder name is the group id, which runs, installs and stored rows use; a group that
  // could never run is not offered to clients either.
  if (!IsSafeGroupId(folderName)) {
    spdlog::error("Failed to load group folder {}, err: the name is not a plain UTF-8 folder name", folderName);
    return std::optional<Group>{};
  }
  auto content = fs.ReadFile(groupsFolder + folderName + "/index.json");
  if (!content) {
    return util::Fail(
        fmt::format("Failed to read file content, error: {}", content.error().message));
  }
  Group group = DecodeGroup(*content);
  // Overrides whatever "id" the file gives, so the id and the folder on disk cannot differ. Text
  // that could not be decoded still yields a group, with nothing but this id.
  group.Id = folderName;
  return std::optional<Group>(std::move(group));
}

util::Status InitLoadCategoryGroups(const std::string& groupsFolder, const FolderAccess& fs) {
  auto entries = fs.ListFolder(groupsFolder);
  if (!entries) return util::Fail(entries.error().message);
  for (const auto& entry : *entries) {
    // Plain files and symlinks in the groups folder are passed over.
    if (!entry.IsDir) continue;
    auto group = ReadGroupFolder(groupsFolder, entry.Name, fs);
    if (!group) {
      // Later folders stay unread; start-up goes on with what was loaded.
      spdlog::error("{}", group.error().message);
      return {};
    }
    // The outer dereference is the Result, the inner one the optional. An empty optional means the
    // folder is no group, and the load moves on to the next.
    if (*group) cache::AddCategoryGroup(std::move(**group));
  }
  return {};
}

bool IsSafeGroupId(std::string_view id) {
  // A slash or ".." would lead out of the groups folder. A NUL byte would cut the path short in
  // the C calls, so that "a\0b" opened "a". Invalid UTF-8 could not be written out as JSON, where
  // the id also goes.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos && util::IsValidUtf8(id);
}

}  // namespace grouptasks
