#include "updater/stored_model.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "support/json_reader.h"
#include "support/utf8.h"

namespace updater {
namespace {

using support::JsonKind;
using support::JsonReader;

// Why an index of one side rather than a tree of each: the model may be 64 MiB, and comparing
// must not copy it more than once more. The stored text is walked once into an index of where its
// values are (offsets, 4 to 12 bytes an entry); of the text itself only the names and strings
// that hold escapes are copied, decoded, once. The model is then walked once in place with the
// reader, each value read against the stored one where that stands in its own text. Both walks
// are loops over explicit stacks, so nesting as deep as the reader allows costs no call stack.

// Texts beyond this cannot be indexed by 29-bit offsets; no dashboard comes near it.
constexpr size_t kMaxText = size_t{1} << 29;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool onlySpaceFrom(std::string_view text, size_t from) {
  return std::all_of(text.begin() + static_cast<ptrdiff_t>(from), text.end(), isSpace);
}

// The top-level members that take no part: the server drops the first three and sets the others.
bool leftOut(std::string_view name) {
  return name == "__inputs" || name == "__requires" || name == "__elements" || name == "id" ||
         name == "version" || name == "uid";
}

// A JSON number's exact value: 0.DIGITS x 10^exponent, DIGITS without leading or trailing zeros
// (none for zero). Zero keeps its sign: -0 is a value of its own to JavaScript, and an import
// would write it over a stored 0.
struct DecimalValue {
  bool negative = false;
  std::string_view digits;  // the significant digits as written: a '.' may stand among them
  int64_t exponent = 0;
};

// Exponents of more digits than this are not read: no dashboard holds one, and the sum below
// then cannot overflow.
constexpr size_t kMaxExponentDigits = 15;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of `text`, a number as the reader returns it; none when its exponent is too long.
std::optional<DecimalValue> decimalValue(std::string_view text) {
  DecimalValue value;
  if (text.front() == '-') {
    value.negative = true;
    text.remove_prefix(1);
  }
  const size_t e = std::min(text.find_first_of("eE"), text.size());
  int64_t shift = 0;
  if (e != text.size()) {
    std::string_view exponent = text.substr(e + 1);
    const bool negative = exponent.front() == '-';
    if (exponent.front() == '+' || negative) exponent.remove_prefix(1);
    exponent.remove_prefix(std::min(exponent.find_first_not_of('0'), exponent.size()));
    if (exponent.size() > kMaxExponentDigits) return std::nullopt;
    for (char c : exponent) shift = shift * 10 + (c - '0');
    if (negative) shift = -shift;
  }
  const std::string_view mantissa = text.substr(0, e);
  const size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return value;  // a zero, whatever its exponent
  const size_t last = mantissa.find_last_not_of("0.") + 1;
  value.digits = mantissa.substr(first, last - first);
  // The digits from the first significant one to the point, or minus the zeros between the point
  // and that one.
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const int64_t lead = first < point ? static_cast<int64_t>(point - first) : -static_cast<int64_t>(first - point - 1);
  value.exponent = lead + shift;
  return value;
}

// Whether two values are one: the digits are compared as written, the point skipped.
bool sameValue(const DecimalValue& a, const DecimalValue& b) {
  if (a.negative != b.negative || a.exponent != b.exponent) return false;
  size_t i = 0, j = 0;
  for (;;) {
    if (i < a.digits.size() && a.digits[i] == '.') ++i;
    if (j < b.digits.size() && b.digits[j] == '.') ++j;
    if (i == a.digits.size() || j == b.digits.size()) return i == a.digits.size() && j == b.digits.size();
    if (a.digits[i++] != b.digits[j++]) return false;
  }
}

// Names in byte order; most differ in their first byte, which is looked at in place.
bool nameLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

bool numberByte(char c) { return isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

// The number that begins at `at`.
std::string_view numberAt(std::string_view text, size_t at) {
  const auto end = std::find_if_not(text.begin() + static_cast<ptrdiff_t>(at), text.end(), numberByte);
  return text.substr(at, static_cast<size_t>(end - text.begin()) - at);
}


// Where the stored text's values are: each object's members sorted by name (of a repeated name
// the last one only), each array's elements in order. A value is a reference: the offset of a
// scalar in the text, or the number of an object, an array or a decoded string (one that holds
// escapes) in the index.
class StoredIndex {
 public:
  struct Container {
    uint32_t first;  // its first entry in members_ or elements_
    uint32_t count;
  };
  static constexpr uint32_t kObject = uint32_t{1} << 31;   // the rest of the reference numbers an object,
  static constexpr uint32_t kArray = uint32_t{1} << 30;    // an array
  static constexpr uint32_t kEscaped = uint32_t{1} << 29;  // or a decoded string

  explicit StoredIndex(std::string_view text) : text_(text) {}

  // Walks the text: false when it is not one object (with only white space after it), or a value
  // holds a number whose exponent is too long to be read. `uid` gets the last top-level "uid" when
  // it is a string.
  bool Build(std::optional<std::string>& uid);

  static uint32_t Root() { return kObject; }  // the first object
  JsonKind KindOf(uint32_t value) const {
    if ((value & kObject) != 0) return JsonKind::Object;
    if ((value & kArray) != 0) return JsonKind::Array;
    if ((value & kEscaped) != 0) return JsonKind::String;
    return support::JsonKindOf(text_[value]).value_or(JsonKind::Number);
  }
  bool True(uint32_t value) const { return text_[value] == 't'; }
  const Container& Object(uint32_t value) const { return objects_[value & ~kObject]; }
  const Container& Array(uint32_t value) const { return arrays_[value & ~kArray]; }
  uint32_t Element(const Container& array, uint32_t i) const { return elements_[array.first + i]; }
  uint32_t MemberValue(const Container& object, uint32_t i) const { return members_[object.first + i].value; }
  // The position among the object's members of the one named `name`.
  std::optional<uint32_t> Find(const Container& object, std::string_view name) const;

  // Whether the stored number at `at` is written as `text` (most are alike: 0, 8, 12).
  bool NumberWritten(uint32_t at, std::string_view text) const {
    if (text_.compare(at, text.size(), text) != 0) return false;
    const size_t past = at + text.size();
    return past == text_.size() || !numberByte(text_[past]);
  }
  // Whether the stored number at `at` has the value. The index checked that it has one.
  bool NumberEquals(uint32_t at, const DecimalValue& value) const {
    const std::optional<DecimalValue> stored = decimalValue(numberAt(text_, at));
    return stored && sameValue(*stored, value);
  }
  bool StringEquals(uint32_t at, std::string_view value) const;

 private:
  struct Member {
    uint32_t name;      // the offset of the name in text_, or in decoded_
    uint32_t nameSize;  // with kDecoded set when the name is in decoded_
    uint32_t value;     // its reference
  };
  static constexpr uint32_t kDecoded = uint32_t{1} << 31;

  // A string with escapes, decoded into decoded_.
  struct Escaped {
    uint32_t decoded;
    uint32_t size;
  };

  std::string_view nameOf(const Member& member) const {
    const std::string_view in = (member.nameSize & kDecoded) != 0 ? std::string_view(decoded_) : text_;
    return in.substr(member.name, member.nameSize & ~kDecoded);
  }
  bool inText(std::string_view part) const {
    return reinterpret_cast<uintptr_t>(text_.data()) <= reinterpret_cast<uintptr_t>(part.data()) &&
           reinterpret_cast<uintptr_t>(part.data()) + part.size() <=
               reinterpret_cast<uintptr_t>(text_.data()) + text_.size();
  }
  Member memberNamed(std::string_view name);
  void closeObject(Container& object, std::vector<Member>& pending, size_t mark);

  std::string_view text_;
  std::string decoded_;  // the names and strings that held escapes, decoded
  std::vector<Escaped> escaped_;
  std::vector<Member> members_;
  std::vector<uint32_t> elements_;
  std::vector<Container> objects_;  // in the order they open in
  std::vector<Container> arrays_;
};

StoredIndex::Member StoredIndex::memberNamed(std::string_view name) {
  // A name without escapes is a view of the text itself.
  if (inText(name)) return {static_cast<uint32_t>(name.data() - text_.data()), static_cast<uint32_t>(name.size()), 0};
  const auto at = static_cast<uint32_t>(decoded_.size());
  decoded_.append(name);
  return {at, static_cast<uint32_t>(name.size()) | kDecoded, 0};
}

void StoredIndex::closeObject(Container& object, std::vector<Member>& pending, size_t mark) {
  const auto begin = pending.begin() + static_cast<ptrdiff_t>(mark);
  // By name, members of one name kept in text order. Most objects are small: sorted by insertion,
  // they need no buffer.
  auto less = [this](const Member& a, const Member& b) { return nameLess(nameOf(a), nameOf(b)); };
  if (pending.end() - begin > 32) {
    std::stable_sort(begin, pending.end(), less);
  } else {
    for (auto it = begin; it != pending.end(); ++it) {
      const Member member = *it;
      auto to = it;
      for (; to != begin && less(member, to[-1]); --to) *to = to[-1];
      *to = member;
    }
  }
  object.first = static_cast<uint32_t>(members_.size());
  for (auto it = begin; it != pending.end(); ++it) {
    // Of a run of equal names, the last in the text is the one the server keeps.
    if (it + 1 != pending.end() && nameOf(it[1]) == nameOf(*it)) continue;
    members_.push_back(*it);
  }
  object.count = static_cast<uint32_t>(members_.size()) - object.first;
  pending.erase(begin, pending.end());
}

bool StoredIndex::Build(std::optional<std::string>& uid) {
  JsonReader json(text_);
  auto kind = json.PeekKind();
  if (!kind || *kind != JsonKind::Object) return false;
  struct Open {
    bool object;
    uint32_t container;  // in objects_ or arrays_
    size_t mark;         // where its entries begin in the pending ones
  };
  std::vector<Open> open;
  std::vector<Member> pendingMembers;
  std::vector<uint32_t> pendingElements;
  Member next{};  // the member whose value comes next
  for (;;) {
    kind = json.PeekKind();
    if (!kind) return false;
    const auto at = static_cast<uint32_t>(json.Offset());
    const uint32_t value = *kind == JsonKind::Object  ? static_cast<uint32_t>(objects_.size()) | kObject
                           : *kind == JsonKind::Array ? static_cast<uint32_t>(arrays_.size()) | kArray
                                                      : at;
    if (!open.empty()) {
      if (open.back().object) {
        next.value = value;
        pendingMembers.push_back(next);
      } else {
        pendingElements.push_back(value);
      }
    }
    bool read = false;
    switch (*kind) {
      case JsonKind::Null: read = json.ReadNull().has_value(); break;
      case JsonKind::Bool: read = json.ReadBool().has_value(); break;
      case JsonKind::Number: {
        // Only an exponent can be too long to read: a number without one needs no second look.
        auto number = json.ReadNumber();
        read = number && (number->find_first_of("eE") == std::string_view::npos || decimalValue(*number));
        break;
      }
      case JsonKind::String: {
        auto text = json.ReadString();
        read = text.has_value();
        if (read && !inText(*text)) {
          // Its entry, just made, refers to the decoded text instead.
          const uint32_t decoded = static_cast<uint32_t>(escaped_.size()) | kEscaped;
          escaped_.push_back({static_cast<uint32_t>(decoded_.size()), static_cast<uint32_t>(text->size())});
          decoded_.append(*text);
          (open.back().object ? pendingMembers.back().value : pendingElements.back()) = decoded;
        }
        break;
      }
      case JsonKind::Array:
        read = json.BeginArray().has_value();
        open.push_back({false, static_cast<uint32_t>(arrays_.size()), pendingElements.size()});
        arrays_.push_back({0, 0});
        break;
      case JsonKind::Object:
        read = json.BeginObject().has_value();
        open.push_back({true, static_cast<uint32_t>(objects_.size()), pendingMembers.size()});
        objects_.push_back({0, 0});
        break;
    }
    if (!read) return false;
    // Closes the containers that end here, up to the one where another value follows.
    for (;;) {
      if (open.empty()) return onlySpaceFrom(text_, json.Offset());
      const Open top = open.back();
      if (!top.object) {
        auto more = json.NextElement();
        if (!more) return false;
        if (*more) break;
        Container& array = arrays_[top.container];
        array.first = static_cast<uint32_t>(elements_.size());
        array.count = static_cast<uint32_t>(pendingElements.size() - top.mark);
        elements_.insert(elements_.end(), pendingElements.begin() + static_cast<ptrdiff_t>(top.mark),
                         pendingElements.end());
        pendingElements.resize(top.mark);
        open.pop_back();
        continue;
      }
      std::string_view name;
      auto more = json.NextMember(name);
      if (!more) return false;
      if (!*more) {
        closeObject(objects_[top.container], pendingMembers, top.mark);
        open.pop_back();
        continue;
      }
      if (open.size() > 1 || !leftOut(name)) {
        next = memberNamed(name);
        break;
      }
      if (name == "uid" && json.PeekKind().value_or(JsonKind::Null) == JsonKind::String) {
        auto text = json.ReadString();
        if (!text) return false;
        uid.emplace(*text);
      } else {
        if (name == "uid") uid.reset();
        if (!json.Skip()) return false;
      }
    }
  }
}

std::optional<uint32_t> StoredIndex::Find(const Container& object, std::string_view name) const {
  // The names of one object are unique here: one comparison a step tells which way, or the place.
  uint32_t low = 0, high = object.count;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const std::string_view at = nameOf(members_[object.first + middle]);
    const int order = !at.empty() && !name.empty() && at[0] != name[0]
                          ? static_cast<unsigned char>(at[0]) - static_cast<unsigned char>(name[0])
                          : at.compare(name);
    if (order == 0) return middle;
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return std::nullopt;
}

bool StoredIndex::StringEquals(uint32_t at, std::string_view value) const {
  if ((at & kEscaped) != 0) {
    const Escaped& escaped = escaped_[at & ~kEscaped];
    return std::string_view(decoded_).substr(escaped.decoded, escaped.size) == value;
  }
  // Without escapes, a string is its own decoded text: the bytes up to the first quote, which
  // stands right after them when they equal a value that holds no quote.
  const char* begin = text_.data() + at + 1;
  if (static_cast<size_t>(text_.data() + text_.size() - begin) <= value.size() || begin[value.size()] != '"' ||
      std::memchr(value.data(), '"', value.size()) != nullptr) {
    return false;
  }
  return std::memcmp(begin, value.data(), value.size()) == 0;
}

// Appends `text` to `out` with every "${NAME}" of an input replaced, as the server replaces them;
// false when none was.
bool replaceInputs(std::string_view text, const InputValues& inputs, std::string& out) {
  out.clear();
  size_t copied = 0;
  bool replaced = false;
  for (size_t at = text.find("${"); at != std::string_view::npos; at = text.find("${", at)) {
    // The name is at least one character long, up to the first "}" after that one.
    const size_t close = at + 3 <= text.size() ? text.find('}', at + 3) : std::string_view::npos;
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(at + 2, close - at - 2);
    if (name.find('\n') != std::string_view::npos) {
      ++at;  // no match begins here
      continue;
    }
    if (auto input = inputs.find(name); input != inputs.end()) {
      out.append(text.substr(copied, at - copied));
      out.append(input->second);
      copied = close + 1;
      replaced = true;
    }
    at = close + 1;  // a match that names no input stays, and the search goes on after it
  }
  if (replaced) out.append(text.substr(copied));
  return replaced;
}

// Walks the model against the index. Each container open in the model is a frame; an object
// with a stored counterpart holds one slot per stored member, which the last model member of that
// name fills, so a repeated name is settled by its last member as the server settles it.
class ModelWalk {
 public:
  ModelWalk(const StoredIndex& stored, const InputValues& inputs) : stored_(stored), inputs_(inputs) {}

  // Whether the model equals the stored text less the members left out; none when undecidable.
  std::optional<bool> Run(std::string_view model);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  enum Slot : uint8_t { kUnseen, kSame, kDifferent };
  struct Frame {
    const StoredIndex::Container* stored;  // null: nothing stored to compare with
    uint32_t slots;                        // objects: where their slots begin
    uint32_t next;                         // arrays: the elements walked so far
    uint32_t slot;                         // objects: the slot of the member being walked, or kNone
    bool object;
    bool different;  // a difference no later member can undo: a name or element too many
  };

  // The string as the server stores it.
  std::string_view stored(std::string_view text) {
    if (!inputs_.empty() && replaceInputs(text, inputs_, replaced_)) return replaced_;
    return text;
  }

  const StoredIndex& stored_;
  const InputValues& inputs_;
  std::string replaced_;
};

std::optional<bool> ModelWalk::Run(std::string_view model) {
  JsonReader json(model);
  auto kind = json.PeekKind();
  if (!kind || *kind != JsonKind::Object) return std::nullopt;
  std::vector<Frame> frames;
  std::vector<uint8_t> slots;
  uint32_t target = stored_.Root();  // the stored value to compare the next one with, or kNone
  for (;;) {
    kind = json.PeekKind();
    if (!kind) return std::nullopt;
    if (target != kNone && stored_.KindOf(target) != *kind) target = kNone;
    std::optional<bool> same;  // a value's result, once it is complete
    switch (*kind) {
      case JsonKind::Null:
        if (!json.ReadNull()) return std::nullopt;
        same = target != kNone;
        break;
      case JsonKind::Bool: {
        auto value = json.ReadBool();
        if (!value) return std::nullopt;
        same = target != kNone && stored_.True(target) == *value;
        break;
      }
      case JsonKind::Number: {
        auto text = json.ReadNumber();
        if (!text) return std::nullopt;
        // Written as a stored number, it is one whose value can be read: the index checked that one.
        if (target != kNone && stored_.NumberWritten(target, *text)) {
          same = true;
          break;
        }
        const std::optional<DecimalValue> value = decimalValue(*text);
        if (!value) return std::nullopt;
        same = target != kNone && stored_.NumberEquals(target, *value);
        break;
      }
      case JsonKind::String: {
        auto text = json.ReadString();
        if (!text) return std::nullopt;
        same = target != kNone && stored_.StringEquals(target, stored(*text));
        break;
      }
      case JsonKind::Array:
        if (!json.BeginArray()) return std::nullopt;
        frames.push_back({target != kNone ? &stored_.Array(target) : nullptr, 0, 0, kNone, false, false});
        break;
      case JsonKind::Object: {
        if (!json.BeginObject()) return std::nullopt;
        const StoredIndex::Container* object = target != kNone ? &stored_.Object(target) : nullptr;
        frames.push_back({object, static_cast<uint32_t>(slots.size()), 0, kNone, true, false});
        if (object != nullptr) slots.resize(slots.size() + object->count, kUnseen);
        break;
      }
    }
    // Hands each complete value's result to its container, and finds the next value.
    for (;;) {
      if (same) {
        if (frames.empty()) {
          if (!onlySpaceFrom(model, json.Offset())) return std::nullopt;
          return *same;
        }
        Frame& parent = frames.back();
        if (parent.object) {
          if (parent.slot != kNone) slots[parent.slots + parent.slot] = *same ? kSame : kDifferent;
        } else if (!*same) {
          parent.different = true;
        }
        same.reset();
      }
      Frame& frame = frames.back();
      if (!frame.object) {
        auto more = json.NextElement();
        if (!more) return std::nullopt;
        if (*more) {
          target = frame.stored != nullptr && frame.next < frame.stored->count ? stored_.Element(*frame.stored, frame.next)
                                                                             : kNone;
          frame.different = frame.different || target == kNone;
          ++frame.next;
          break;
        }
        same = frame.stored != nullptr && !frame.different && frame.next == frame.stored->count;
        frames.pop_back();
        continue;
      }
      std::string_view name;
      auto more = json.NextMember(name);
      if (!more) return std::nullopt;
      if (*more) {
        // The server's import drops "__inputs" from every object of the model.
        if ((frames.size() == 1 && leftOut(name)) || name == "__inputs") {
          if (!json.Skip()) return std::nullopt;
          continue;
        }
        frame.slot = kNone;
        target = kNone;
        if (frame.stored != nullptr) {
          if (std::optional<uint32_t> found = stored_.Find(*frame.stored, name)) {
            frame.slot = *found;
            target = stored_.MemberValue(*frame.stored, *found);
          }
        }
        frame.different = frame.different || frame.slot == kNone;
        break;
      }
      same = frame.stored != nullptr && !frame.different &&
             std::all_of(slots.begin() + frame.slots, slots.end(), [](uint8_t slot) { return slot == kSame; });
      slots.resize(frame.slots);
      frames.pop_back();
    }
  }
}

}  // namespace

StoredComparison CompareStoredModel(std::string_view stored, std::string_view model, std::string_view uid,
                                    const InputValues& inputs) {
  if (stored.size() >= kMaxText || model.size() >= kMaxText) return StoredComparison::Undecidable;
  if (!support::IsValidUtf8(stored) || !support::IsValidUtf8(model)) return StoredComparison::Undecidable;
  StoredIndex index(stored);
  std::optional<std::string> storedUid;
  if (!index.Build(storedUid)) return StoredComparison::Undecidable;
  std::optional<bool> same = ModelWalk(index, inputs).Run(model);
  if (!same) return StoredComparison::Undecidable;
  return *same && storedUid == uid ? StoredComparison::Same : StoredComparison::Different;
}

}  // namespace updater
