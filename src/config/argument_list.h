#pragma once
// A check's argument records. `Argument` is one record as a definition file
// gives it: what the readers fill and what a test writes. A check keeps its
// records in an `ArgumentList`: every text of every record in one block, with
// the type as a kind, so ten thousand waiting checks do not each hold a
// vector of records with five strings apiece. `ArgumentView` reads one record
// of either without copying a text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell::config {

struct Argument {
  std::string Switch;
  std::string Type;
  std::optional<std::string> Value;
  bool NoValueQuoting = false;
  std::optional<std::string> Separator;
};

// The types a record may name; `Other` holds any other text (or none),
// which validation refuses.
enum class ArgKind : uint8_t { Short, Long, Ms, Positional, Other };

// The kind of a type text: `Other` for anything but the four names.
ArgKind argKindOf(std::string_view type);
// The type text of a kind; empty for `Other`.
std::string_view argKindName(ArgKind k);

// One record, its texts borrowed from the list or `Argument` it reads.
struct ArgumentView {
  ArgKind Kind = ArgKind::Other;
  std::string_view Switch;
  std::string_view Type;
  std::optional<std::string_view> Value;
  bool NoValueQuoting = false;
  std::optional<std::string_view> Separator;

  ArgumentView() = default;
  ArgumentView(const Argument& a);  // NOLINT(google-explicit-constructor): reads any record alike
  Argument owned() const;
};

// The records in definition order, each present or absent (a null element
// of the file's list), in one allocation. Copies are deep; texts of more
// than 4 GiB in all throw std::length_error (a definition file is at most
// 1 MiB).
class ArgumentList {
 public:
  ArgumentList() = default;
  ArgumentList(const std::vector<std::optional<Argument>>& records);  // NOLINT(google-explicit-constructor)
  ArgumentList(const ArgumentList& o);
  ArgumentList& operator=(const ArgumentList& o);
  ArgumentList(ArgumentList&&) noexcept = default;
  ArgumentList& operator=(ArgumentList&&) noexcept = default;

  size_t size() const;
  bool empty() const { return size() == 0; }
  // Record `i`, none where the file's list held a null.
  std::optional<ArgumentView> view(size_t i) const;
  // Record `i` as its own copy.
  std::optional<Argument> at(size_t i) const;
  std::optional<Argument> operator[](size_t i) const { return at(i); }
  void push_back(const std::optional<Argument>& a);

  // Iterates copies of the records (`at`), for tests and listings.
  class const_iterator {
   public:
    const_iterator(const ArgumentList* l, size_t i) : l_(l), i_(i) {}
    std::optional<Argument> operator*() const { return l_->at(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const ArgumentList* l_;
    size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  struct Block;
  struct Deleter {
    void operator()(Block* b) const;
  };
  std::unique_ptr<Block, Deleter> b_;
};

}  // namespace ostrell::config
