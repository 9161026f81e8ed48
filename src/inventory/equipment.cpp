/*
 * Serves the documentation entries of stock items (list, create, read, edit) and fetches an item's
 * thumbnail from the Ostrel service. An entry is a database row whose notes are stored as text,
 * while the images lie as files in a folder named by the entry's id, and a note refers to its
 * image by file name. Create and edit therefore save new images first and write the row
 * afterwards. Edits of the same entry run one at a time, under a lock keyed by its id.
 */
#include "inventory/equipment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <spdlog/spdlog.h>

#include "config/config.hpp"
#include "http/request_user.hpp"
#include "inventory/ostrel_client.hpp"
#include "log/log.hpp"
#include "permissions/checks.hpp"
#include "store/database.hpp"
#include "util/json.hpp"
#include "http/paging.hpp"
#include "util/uuid.hpp"

namespace inventory {
namespace {

using nlohmann::json;

constexpr const char* kViewPermission = "equipment_documentation.view";
constexpr const char* kEditPermission = "equipment_documentation.edit";
constexpr const char* kCreatePermission = "equipment_documentation.create";

std::string DocumentationFolder(const std::string& documentationId) {
  // The id becomes a path segment, so pass a generated or stored id, as both callers do, and not
  // text from a request.
  return config::Cfg().FolderPaths.PublicStatic + "/equipmentdocumentation/" + documentationId;
}

http::Response Ok() { return http::Response::Json(200, R"({"message":"ok"})"); }

// Writes all of `data` to a new file; the error is the system's text.
util::Status WriteNewFile(const std::string& path, std::string_view data) {
  // O_EXCL makes the call fail when the file exists, so nothing is overwritten. O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return util::Fail("open " + path + ": " + std::strerror(errno));
  // One write may take only part of the data: if 4 of 10 bytes go out, the next round starts at
  // the remaining 6.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal came before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error text is built before close, which may change errno.
      std::string err = "write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return util::Fail(err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return util::Fail("close " + path + ": " + std::strerror(errno));
  return {};
}

// Stores the image of a data URL in `folder` under a name of our own and returns that name.
std::optional<std::string> SaveImage(const std::string& folder, std::string_view dataUrl) {
  auto image = DecodeDataUrlImage(dataUrl);
  if (!image) {
    spdlog::error("Failed to decode base64 string, err: {}", image.error().message);
    return std::nullopt;
  }
  // A fresh UUID keeps names from colliding with images already in the folder, and the client has
  // no say in the name. The extension comes from the decoded image.
  std::string name = util::NewUuidV4() + image->extension;
  if (auto st = WriteNewFile(folder + "/" + name, image->bytes); !st) {
    spdlog::error("Failed to save image, err: {}", st.error().message);
    return std::nullopt;
  }
  return name;
}

}  // namespace

http::Response GetEquipmentDocumentations(http::Request& c) {
  std::string userId = http::ActingUserId(c);
  if (!permissions::HasPermission(userId, kViewPermission)) return http::Response::Status(401);
  EquipmentRequest params;
  if (!http::ParamsParserHelper(c, params)) return http::Response::Status(400);
  http::PageQuery query;
  if (!http::QueryParserHelper(c, query)) return http::Response::Status(400);

  auto rows = store::DB().DbPageQuery<store::EquipmentDocumentation>(
      query.Page, kEquipmentDocumentationsPageSize, "created_at DESC", "stock_item_id = ?", {params.StockItemId});
  if (!rows) {
    spdlog::error("Failed to get equipment documentations, err: {}", rows.error().message);
    return http::Response::Status(500);
  }

  EquipmentDocumentationResponse response;
  response.Documentations = std::move(*rows);
  // The page count is only queried when there are rows to show; otherwise the service's answer
  // supplies the status.
  if (!response.Documentations.empty()) {
    auto pages = store::DB().GetTotalPages<store::EquipmentDocumentation>(kEquipmentDocumentationsPageSize,
                                                                          "stock_item_id = ?", {params.StockItemId});
    if (!pages) {
      spdlog::error("Failed to get equipment documentations, err: {}", pages.error().message);
      return http::Response::Status(500);
    }
    response.Status = 200;
    response.TotalPages = *pages;
  } else {
    // Nothing documented yet: the service tells whether the stock item exists at all.
    auto answer =
        OstrelApiRequestClient("GET", config::Cfg().OstrelAPI.Base + "/api/stock/" + params.StockItemId + "/");
    if (!answer) {
      spdlog::error("Ostrel api request error: {}", answer.error().message);
      return http::Response::Status(500);
    }
    // The service's status, for example 404 for an unknown stock item, is passed on inside the
    // body.
    response.Status = static_cast<int>(answer->StatusCode);
    response.TotalPages = 0;
  }

  logging::AddSystemLog("User {} has viewed equipment documentation of the stock item {}. StatusCode: {}", userId,
                        params.StockItemId, response.Status);

  // ordered_json keeps the keys in the order they are added here, where plain json would sort
  // them.
  nlohmann::ordered_json documentations = nlohmann::ordered_json::array();
  for (const auto& d : response.Documentations) documentations.push_back(store::ToJson(d));
  nlohmann::ordered_json out = {{"Status", response.Status},
                                {"Documentations", std::move(documentations)},
                                {"TotalPages", response.TotalPages}};
  // The HTTP status is 200 even when the Status field carries another code, so a client has to
  // read the field.
  return http::Response::Json(200, util::MarshalJson(out));
}

http::Response CreateEquipmentDocumentation(http::Request& c) {
  std::string userId = http::ActingUserId(c);
  if (!permissions::HasPermission(userId, kCreatePermission)) return http::Response::Status(401);
  CreateEquipmentDocumentationRequest body;
  if (!http::BodyParserHelper(c, body)) return http::Response::Status(400);

  auto notes = DecodeRequestNotes(body.Notes);
  if (!notes) {
    spdlog::error("Failed to unmarshal json, err: {}", notes.error().message);
    return http::Response::Status(500);
  }

  std::string id = util::NewUuidV4();
  std::string folder = DocumentationFolder(id);
  // mkdir creates just the last level: the parent must exist already, and an existing folder is an
  // error. The process umask narrows the mode.
  if (::mkdir(folder.c_str(), 0777) != 0) {
    spdlog::error("Failed to create folder, err: mkdir {}: {}", folder, std::strerror(errno));
    return http::Response::Status(500);
  }

  for (auto& note : *notes) {
    // A note without an image keeps its empty name. Any other value has to be a data URL here,
    // since a new entry has no stored files to refer to.
    if (note.Image.empty()) continue;
    auto name = SaveImage(folder, note.Image);
    if (!name) return http::Response::Status(500);
    // From here on the note holds the file name instead of the image data, and that is what gets
    // stored.
    note.Image = std::move(*name);
  }

  std::string notesText = MarshalNotes(*notes);
  // MarshalNotes reports failure through an empty text, which must not reach the database.
  if (notesText.empty()) {
    spdlog::error("Failed to marshal notes, err: {}", "encoding failed");
    return http::Response::Status(500);
  }

  // The row is written last, so a failed image leaves no entry that names a missing file.
  store::EquipmentDocumentation record;
  record.Id = id;
  record.StockItemId = body.StockItemId;
  record.Type = body.Type;
  record.Title = body.Title;
  record.Notes = notesText;
  record.CreatedByUserId = userId;
  // Answering "ok" for an entry that was not stored would lose it without a word.
  if (auto st = store::DB().Insert(record); !st) {
    spdlog::error("Failed to create equipment documentation, err: {}", st.error().message);
    return http::Response::Status(500);
  }

  logging::AddSystemLog(
      "User {} has created the equipment document {} for the stock item {} with the title {} type {} description {}",
      userId, id, body.StockItemId, body.Title, static_cast<unsigned>(body.Type), notesText);
  return Ok();
}

http::Response GetEquipmentDocumentation(http::Request& c) {
  std::string userId = http::ActingUserId(c);
  if (!permissions::HasPermission(userId, kViewPermission)) return http::Response::Status(401);
  GetDocumentationEquipmentRequest params;
  if (!http::ParamsParserHelper(c, params)) return http::Response::Status(400);

  store::EquipmentDocumentation record;
  // Both ids must match, so an entry is not found under another stock item.
  auto found = store::DB().First<store::EquipmentDocumentation>("id = ? AND stock_item_id = ?",
                                                                 {params.DocumentationId, params.StockItemId});
  if (found) {
    record = std::move(*found);
  } else if (!store::IsNotFound(found.error())) {
    spdlog::error("Failed to get equipment documentation, err: {}", found.error().message);
    return http::Response::Status(500);
  }
  return http::Response::Json(200, util::MarshalJson(store::ToJson(record)));
}

http::Response EditEquipmentDocumentation(http::Request& c) {
  std::string userId = http::ActingUserId(c);
  if (!permissions::HasPermission(userId, kEditPermission)) return http::Response::Status(401);
  EditEquipmentDocumentationRequest body;
  if (!http::BodyParserHelper(c, body)) return http::Response::Status(400);

  auto existing = store::DB().First<store::EquipmentDocumentation>("id = ?", {body.DocumentationId}, {"id"});
  // Unlike in the read handler, a missing row ends the request with 500, as there is nothing to
  // edit.
  if (!existing) {
    spdlog::error("Failed to get equipment documentation, err: {}", existing.error().message);
    return http::Response::Status(500);
  }
  // The stored id names the folder, not the client's text.
  const std::string id = existing->Id;
  // Held until the function returns. The clean-up below deletes files that this request's notes
  // don't name, so without the lock two edits of one entry could delete each other's newly saved
  // images.
  auto guard = detail::EditLocks().Lock(id);

  auto notes = DecodeRequestNotes(body.Notes);
  if (!notes) {
    spdlog::error("Failed to unmarshal json, err: {}", notes.error().message);
    return http::Response::Status(500);
  }

  std::string folder = DocumentationFolder(id);
  for (auto& note : *notes) {
    // Only a new image arrives as a data URL. Other text is taken as the name of a stored file and
    // left as it is, which also keeps that file from being removed below.
    if (!note.Image.starts_with("data:")) continue;
    auto name = SaveImage(folder, note.Image);
    if (!name) return http::Response::Status(500);
    note.Image = std::move(*name);
  }

  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    spdlog::error("Failed to read directory, err: open {}: {}", folder, ec.message());
    return http::Response::Status(500);
  }
  // Paths are collected first and removed after the walk, so the folder does not change while it
  // is read, and a failed read removes nothing.
  std::vector<std::filesystem::path> stale;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code typeEc;
    // symlink_status does not follow links: subfolders are left alone, while a link to a folder is
    // treated like a file.
    if (it->symlink_status(typeEc).type() == std::filesystem::file_type::directory) continue;
    // With a.png and b.png in the folder and notes that name only a.png, b.png becomes stale.
    if (!isInList(*notes, it->path().filename().string())) stale.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop usually ends by its
  // condition and the error has to be tested here.
  if (ec) {
    spdlog::error("Failed to read directory, err: readdir {}: {}", folder, ec.message());
    return http::Response::Status(500);
  }
  for (const auto& path : stale) {
    std::error_code removeEc;
    // remove returns false without an error when the file is already gone, which is as good as
    // removing it.
    if (!std::filesystem::remove(path, removeEc) && removeEc) {
      spdlog::error("Failed to remove file, err: remove {}: {}", path.string(), removeEc.message());
      return http::Response::Status(500);
    }
  }

  std::string notesText = MarshalNotes(*notes);
  if (notesText.empty()) {
    spdlog::error("Failed to marshal notes, err: {}", "encoding failed");
    return http::Response::Status(500);
  }

  // Only these three columns change; the stock item and the creator stay as they were stored.
  auto updated = store::DB().Update<store::EquipmentDocumentation>(
      "id = ?", {id},
      {{"type", store::Value(static_cast<std::uint64_t>(body.Type))},
       {"title", store::Value(body.Title)},
       {"notes", store::Value(notesText)}});
  if (!updated) {
    spdlog::error("Failed to update equipment documentation, err: {}", updated.error().message);
    return http::Response::Status(500);
  }

  logging::AddSystemLog("User {} has updated the equipment document {} to title {} type {} and description {}", userId,
                        id, body.Title, static_cast<unsigned>(body.Type), notesText);
  return Ok();
}

// Needs two calls to the service: the first gets the stock item, whose part_detail.thumbnail gives
// the path for the second, which gets the image itself.
http::Response GetEquipmentThumbnail(http::Request& c) {
  EquipmentRequest params;
  if (!http::ParamsParserHelper(c, params)) return http::Response::Status(400);

  const std::string& base = config::Cfg().OstrelAPI.Base;
  auto item = OstrelApiRequestClient("GET", base + "/api/stock/" + params.StockItemId + "/");
  if (!item) {
    spdlog::error("Ostrel api request error: {}", item.error().message);
    return http::Response::Status(500);
  }
  auto parsed = http::ParseJsonText(item->Body);
  // Valid JSON that is not an object, such as a list, is turned into an error here so that the
  // branch below handles it like unreadable text.
  if (parsed && !parsed->is_object()) {
    parsed = util::Fail("json: cannot unmarshal " + http::binding_detail::JsonTypeName(*parsed) +
                        " into Go value of type map[string]interface {}");
  }
  if (!parsed) {
    spdlog::error("Failed to unmarshal json, err: {}", parsed.error().message);
    return http::Response::Status(500);
  }
  auto detail = parsed->find("part_detail");
  // A missing key gives end(), which must be ruled out before detail is dereferenced.
  if (detail == parsed->end() || !detail->is_object()) {
    spdlog::error("Failed to get thumbnail, err: {}", "stock item without part_detail");
    return http::Response::Status(500);
  }
  auto thumbnail = detail->find("thumbnail");
  if (thumbnail == detail->end() || !thumbnail->is_string()) {
    spdlog::error("Failed to get thumbnail, err: {}", "part_detail without thumbnail");
    return http::Response::Status(500);
  }

  auto image = OstrelApiRequestClient("GET", base + "/" + EncodeUrlPath(thumbnail->get<std::string>()));
  if (!image) {
    spdlog::error("Ostrel api request error: {}", image.error().message);
    return http::Response::Status(500);
  }
  http::Response response;
  response.status = 200;
  response.SetHeader("Content-Type", "image/png");
  response.body = std::move(image->Body);
  return response;
}

namespace detail {

// Blocks until no other guard holds the key. The guard keeps a reference to its owner, which must
// outlive it.
KeyedMutex::Guard::Guard(KeyedMutex& owner, std::string key) : owner_(owner), key_(std::move(key)) {
  std::unique_lock lock(owner_.mu_);
  Entry& entry = owner_.entries_[key_];
  // Counted before the wait, so the entry that this thread refers to is not erased while it
  // sleeps.
  ++entry.users;
  owner_.released_.wait(lock, [&] { return !entry.held; });
  entry.held = true;
}

KeyedMutex::Guard::~Guard() {
  {
    std::lock_guard lock(owner_.mu_);
    auto it = owner_.entries_.find(key_);
    it->second.held = false;
    // users covers the holder and the waiters. With one of each it drops from 2 to 1 and the entry
    // stays for the waiter, whose own release brings it to 0 and erases it. This keeps the map
    // from growing with every id ever edited.
    if (--it->second.users == 0) owner_.entries_.erase(it);
  }
  // Waiters for different keys share one condition variable. Waking a single one could pick a
  // thread with another key and leave the right one asleep.
  owner_.released_.notify_all();
}

// Counts the keys that are held or waited for at this moment.
std::size_t KeyedMutex::Entries() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

KeyedMutex& EditLocks() {
  // One instance for the whole process, created on first use, so callers lock against each other.
  // It does not reach other processes.
  static KeyedMutex locks;
  return locks;
}

}  // namespace detail

}  // namespace inventory
