#pragma once
// Conversion between record fields, bound values and result cells.
#include <charconv>
#include <string>
#include <type_traits>

#include "store/records.hpp"
#include "store/value.hpp"

namespace store {

template <class T>
Value FieldValue(const Field<T>& f, const T& record) {
  return std::visit(
      [&](auto member) -> Value {
        const auto& v = record.*member;
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::uint8_t>) {
          return static_cast<std::uint64_t>(v);
        } else {
          return v;
        }
      },
      f.member);
}

// Non-empty in the sense of a "write only what is set" update: "" , 0, false and the zero time are empty.
template <class T>
bool FieldIsSet(const Field<T>& f, const T& record) {
  return std::visit(
      [&](auto member) -> bool {
        const auto& v = record.*member;
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) return !v.empty();
        else if constexpr (std::is_same_v<V, util::Time>) return !util::IsZero(v);
        else if constexpr (std::is_same_v<V, bool>) return v;
        else return v != 0;
      },
      f.member);
}

namespace detail {
template <class N>
N ParseNumber(const std::string& text) {
  N n{};
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}
}  // namespace detail

// NULL leaves the field at its empty value (the zero time for times).
template <class T>
void AssignCell(const Field<T>& f, T& record, const Cell& cell) {
  std::visit(
      [&](auto member) {
        auto& v = record.*member;
        using V = std::decay_t<decltype(v)>;
        if (const auto* text = std::get_if<std::string>(&cell)) {
          if constexpr (std::is_same_v<V, std::string>) v = *text;
          else if constexpr (std::is_same_v<V, bool>) v = !text->empty() && *text != "0";
          else if constexpr (std::is_same_v<V, util::Time>) v = util::kZeroTime;
          else if constexpr (std::is_same_v<V, std::uint8_t>) v = static_cast<std::uint8_t>(detail::ParseNumber<unsigned>(*text));
          else v = detail::ParseNumber<V>(*text);
        } else if (const auto* time = std::get_if<util::Time>(&cell)) {
          if constexpr (std::is_same_v<V, util::Time>) v = *time;
        } else {
          v = V{};
        }
      },
      f.member);
}

// Maps a row by column name, so partial column lists fill only what they read.
template <class T>
T MapRow(const std::vector<std::string>& columns, const std::vector<Cell>& row) {
  T record{};
  for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
    for (const auto& f : Table<T>::kFields) {
      if (f.Stored() && columns[i] == f.column) {
        AssignCell(f, record, row[i]);
        break;
      }
    }
  }
  return record;
}

}  // namespace store
