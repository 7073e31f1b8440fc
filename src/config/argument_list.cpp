/*
 * Packs a list of argument records into one heap block: a header, an array of fixed-size Rec
 * entries, then the bytes of their texts. The constructor measures the texts, allocates and fills;
 * view walks a record's texts in the same order, so the two must change together. A filled block
 * is not altered afterwards: push_back builds a new list and moves it in.
 */
#include "config/argument_list.h"

#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace ostrell::config {

namespace {

// The index equals the ArgKind value, since argKindOf and argKindName cast between the two, so
// both orders must match.
constexpr std::array<std::string_view, 4> kKindNames{"short", "long", "ms", "positional"};

// HasValue and HasSep tell a missing text from an empty one, as both have length 0.
enum Flag : uint8_t { Present = 1, HasValue = 2, NoQuote = 4, HasSep = 8 };

// One record: its texts follow each other from `start` in the block's text,
// switch, type (an `Other` kind's only), value, separator.
struct Rec {
  uint32_t start;
  uint32_t sw;
  uint32_t type;
  uint32_t value;
  uint32_t sep;
  ArgKind kind;
  uint8_t flags;
};

uint32_t len32(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw std::length_error("argument texts longer than 4 GiB");
  return static_cast<uint32_t>(n);
}

}  // namespace

ArgKind argKindOf(std::string_view type) {
  for (size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == type) return static_cast<ArgKind>(i);
  return ArgKind::Other;
}

std::string_view argKindName(ArgKind k) {
  const auto i = static_cast<size_t>(k);
  return i < kKindNames.size() ? kKindNames[i] : std::string_view();
}

ArgumentView::ArgumentView(const Argument& a)
    : Kind(argKindOf(a.Type)), Switch(a.Switch), Type(a.Type), NoValueQuoting(a.NoValueQuoting) {
  if (a.Value) Value = *a.Value;
  if (a.Separator) Separator = *a.Separator;
}

Argument ArgumentView::owned() const {
  Argument a;
  a.Switch = Switch;
  a.Type = Type;
  if (Value) a.Value = std::string(*Value);
  a.NoValueQuoting = NoValueQuoting;
  if (Separator) a.Separator = std::string(*Separator);
  return a;
}

// The header; `count` records and `textSize` bytes of text follow it.
struct ArgumentList::Block {
  uint32_t count;
  uint32_t textSize;

  Rec* recs() { return reinterpret_cast<Rec*>(this + 1); }
  const Rec* recs() const { return reinterpret_cast<const Rec*>(this + 1); }
  // The text begins behind the last record, so count must be set before this is called.
  char* text() { return reinterpret_cast<char*>(recs() + count); }
  const char* text() const { return reinterpret_cast<const char*>(recs() + count); }
  size_t bytes() const { return sizeof(Block) + count * sizeof(Rec) + textSize; }

  static Block* make(uint32_t count, uint32_t textSize) {
    static_assert(alignof(Rec) <= alignof(Block) && sizeof(Block) % alignof(Rec) == 0);
    auto* b = static_cast<Block*>(::operator new (sizeof(Block) + size_t{count} * sizeof(Rec) + textSize));
    b->count = count;
    b->textSize = textSize;
    return b;
  }
};

// The block came from plain operator new, so it is released the same way, without a destructor
// call.
void ArgumentList::Deleter::operator()(Block* b) const { ::operator delete(b); }

ArgumentList::ArgumentList(const std::vector<std::optional<Argument>>& records) {
  size_t text = 0;
  for (const auto& a : records) {
    if (!a) continue;
    // The sum must cover exactly what put writes below, or the copy runs past the block. Switch w,
    // type short and value 5 need 2 bytes, as a named type is kept by its kind alone.
    text += a->Switch.size() + (argKindOf(a->Type) == ArgKind::Other ? a->Type.size() : 0);
    text += (a->Value ? a->Value->size() : 0) + (a->Separator ? a->Separator->size() : 0);
  }
  b_.reset(Block::make(len32(records.size()), len32(text)));
  Rec* r = b_->recs();
  char* out = b_->text();
  uint32_t at = 0;
  auto put = [&](std::string_view s) {
    if (!s.empty()) std::memcpy(out + at, s.data(), s.size());
    at += static_cast<uint32_t>(s.size());
    return static_cast<uint32_t>(s.size());
  };
  for (const auto& a : records) {
    Rec& rec = *r++;
    // An absent record still gets an entry, with flags 0, so later records keep their index.
    rec = Rec{at, 0, 0, 0, 0, ArgKind::Other, 0};
    if (!a) continue;
    rec.kind = argKindOf(a->Type);
    rec.flags = Present | (a->Value ? HasValue : 0) | (a->NoValueQuoting ? NoQuote : 0) | (a->Separator ? HasSep : 0);
    rec.sw = put(a->Switch);
    if (rec.kind == ArgKind::Other) rec.type = put(a->Type);
    if (a->Value) rec.value = put(*a->Value);
    if (a->Separator) rec.sep = put(*a->Separator);
  }
}

ArgumentList::ArgumentList(const ArgumentList& o) {
  if (!o.b_) return;
  b_.reset(Block::make(o.b_->count, o.b_->textSize));
  // A byte copy suffices, as records hold offsets into the text and no pointers.
  std::memcpy(static_cast<void*>(b_.get()), o.b_.get(), o.b_->bytes());
}

ArgumentList& ArgumentList::operator=(const ArgumentList& o) {
  // The copy is complete before the old block is released, so a failed allocation leaves this list
  // as it was.
  if (this != &o) *this = ArgumentList(o);
  return *this;
}

size_t ArgumentList::size() const { return b_ ? b_->count : 0; }

std::optional<ArgumentView> ArgumentList::view(size_t i) const {
  // An index past the end reads like a null record here, while at throws for it.
  if (i >= size()) return std::nullopt;
  const Rec& rec = b_->recs()[i];
  if (!(rec.flags & Present)) return std::nullopt;
  const char* p = b_->text() + rec.start;
  // Each call moves p on, so the calls below must keep the order in which the texts were stored.
  auto take = [&p](uint32_t n) {
    std::string_view s(p, n);
    p += n;
    return s;
  };
  ArgumentView v;
  v.Kind = rec.kind;
  v.Switch = take(rec.sw);
  v.Type = rec.kind == ArgKind::Other ? take(rec.type) : argKindName(rec.kind);
  if (rec.flags & HasValue) v.Value = take(rec.value);
  v.NoValueQuoting = (rec.flags & NoQuote) != 0;
  if (rec.flags & HasSep) v.Separator = take(rec.sep);
  return v;
}

std::optional<Argument> ArgumentList::at(size_t i) const {
  if (i >= size()) throw std::out_of_range("ArgumentList::at");
  auto v = view(i);
  if (!v) return std::nullopt;
  return v->owned();
}

// Repacks every record, so an append costs time in proportion to the whole list, and views taken
// earlier point into a freed block afterwards.
void ArgumentList::push_back(const std::optional<Argument>& a) {
  std::vector<std::optional<Argument>> all;
  all.reserve(size() + 1);
  for (size_t i = 0; i < size(); ++i) all.push_back(at(i));
  all.push_back(a);
  *this = ArgumentList(all);
}

}  // namespace ostrell::config
