#pragma once
// Equipment documentation: entries of a stock item with a type, a title and notes with
// optional images (files in the public folder), and the relay of a stock item's thumbnail
// from the inventory service. The functions are the HTTP handlers of the /v1/equipment routes.
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/binding.hpp"
#include "http/message.hpp"
#include "inventory/notes.hpp"
#include "store/records.hpp"
#include "util/result.hpp"

namespace inventory {

inline constexpr std::int64_t kEquipmentDocumentationsPageSize = 3;

struct EquipmentRequest {
  std::string StockItemId;

  static constexpr std::string_view kName = "EquipmentRequest";
  static constexpr auto kFields = std::make_tuple(http::Field("StockItemId", &EquipmentRequest::StockItemId));
};

struct GetDocumentationEquipmentRequest {
  std::string StockItemId;
  std::string DocumentationId;

  static constexpr std::string_view kName = "GetDocumentationEquipmentRequest";
  static constexpr auto kFields =
      std::make_tuple(http::Field("StockItemId", &GetDocumentationEquipmentRequest::StockItemId),
                      http::Field("DocumentationId", &GetDocumentationEquipmentRequest::DocumentationId));
};

// JSON keys "stockItemId", "type", "title", "notes" (names match without regard to case).
struct CreateEquipmentDocumentationRequest {
  std::string StockItemId;
  std::uint8_t Type = 0;
  std::string Title;
  nlohmann::json Notes;

  static constexpr std::string_view kName = "CreateEquipmentDocumentationRequest";
  static constexpr auto kFields =
      std::make_tuple(http::Field("StockItemId", &CreateEquipmentDocumentationRequest::StockItemId),
                      http::Field("Type", &CreateEquipmentDocumentationRequest::Type),
                      http::Field("Title", &CreateEquipmentDocumentationRequest::Title),
                      http::Field("Notes", &CreateEquipmentDocumentationRequest::Notes));
};

struct EditEquipmentDocumentationRequest {
  std::string DocumentationId;
  std::uint8_t Type = 0;
  std::string Title;
  nlohmann::json Notes;

  static constexpr std::string_view kName = "EditEquipmentDocumentationRequest";
  static constexpr auto kFields =
      std::make_tuple(http::Field("DocumentationId", &EditEquipmentDocumentationRequest::DocumentationId),
                      http::Field("Type", &EditEquipmentDocumentationRequest::Type),
                      http::Field("Title", &EditEquipmentDocumentationRequest::Title),
                      http::Field("Notes", &EditEquipmentDocumentationRequest::Notes));
};

struct EquipmentDocumentationResponse {
  int Status = 0;
  std::vector<store::EquipmentDocumentation> Documentations;
  std::int64_t TotalPages = 0;
};


// Handlers. All answer a bare status on failure: 400 bad input, 401 without the permission,
// 500 otherwise.
http::Response GetEquipmentDocumentations(http::Request& c);
http::Response CreateEquipmentDocumentation(http::Request& c);
http::Response GetEquipmentDocumentation(http::Request& c);
http::Response EditEquipmentDocumentation(http::Request& c);
// Open route: relays the image of the stock item's part, always as "image/png".
http::Response GetEquipmentThumbnail(http::Request& c);

namespace detail {

// One mutex per key, made on first use and dropped when nobody holds or waits for it.
class KeyedMutex {
 public:
  class Guard {
   public:
    Guard(KeyedMutex& owner, std::string key);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedMutex& owner_;
    std::string key_;
  };

  Guard Lock(std::string key) { return Guard(*this, std::move(key)); }
  std::size_t Entries() const;

 private:
  struct Entry {
    bool held = false;
    std::size_t users = 0;  // holder and waiters
  };
  mutable std::mutex mu_;
  std::condition_variable released_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

// Serialises edits of one documentation entry, so that one edit's pruning cannot remove
// the images another edit has just written.
KeyedMutex& EditLocks();

}  // namespace detail

}  // namespace inventory
