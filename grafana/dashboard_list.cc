/*
 * Decodes the versions a dashboard group offers and the pages of a dashboard list, walking the
 * JSON by hand. One member walker hands each name to a lambda that must consume the value, and
 * nested walks run on the same reader, so its position is the state they share. An item gathers
 * its metadata, its conversion status and the span of its spec; its model is built only after the
 * walk, when the uid is known. Whatever fails in a page leaves with the same prefix.
 */
#include "grafana/dashboard_list.h"

#include <algorithm>
#include <charconv>

#include "support/json_binder.h"
#include "support/json_reader.h"

namespace grafana {
namespace {

using support::JsonKind;
using support::JsonReader;

// The prefix is also a mark: DecodeDashboardPage looks for it to tell these errors from the
// reader's own, so the two texts must stay alike.
std::unexpected<support::Error> malformed(std::string_view why) {
  return support::Fail("malformed list page: " + std::string(why));
}

// Walks the members of the object that comes next, calling `member(name)` for each, which reads
// its value (or fails). Null counts as an empty object; another kind fails with `what`.
template <class Member>
support::Expected<void> eachMember(JsonReader& json, std::string_view what, Member&& member) {
  // On success the reader stands behind the value, which lets a caller's own walk go on from
  // there. A lambda that returns success without reading or skipping its value would leave the
  // reader in the wrong place for NextMember.
  auto kind = json.PeekKind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == JsonKind::Null) return json.ReadNull();
  if (*kind != JsonKind::Object) return malformed(std::string(what) + " is no object");
  if (auto ok = json.BeginObject(); !ok) return ok;
  for (;;) {
    std::string_view name;
    auto more = json.NextMember(name);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    // The name is copied because the view does not outlast the next call on the reader, and
    // `member` makes such calls before it is done with the name.
    if (auto ok = member(std::string(name)); !ok) return ok;
  }
}

// A string value, or nothing for another kind (skipped).
support::Expected<std::optional<std::string>> stringValue(JsonReader& json) {
  // Two layers of result: the outer error means the text could not be read, the inner nullopt that
  // the value was of another kind and has been passed over.
  auto kind = json.PeekKind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonKind::String) {
    if (auto ok = json.Skip(); !ok) return std::unexpected(ok.error());
    return std::nullopt;
  }
  auto text = json.ReadString();
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

support::Expected<void> readMetadata(JsonReader& json, ListedDashboard& item) {
  return eachMember(json, "an item's metadata", [&](const std::string& name) -> support::Expected<void> {
    if (name == "name") {
      auto text = stringValue(json);
      if (!text) return std::unexpected(text.error());
      // A name that is no string leaves the uid as it was; if it is still empty at the end,
      // readItem refuses the item.
      if (*text) item.uid = std::move(**text);
      return {};
    }
    if (name == "generation") {
      auto kind = json.PeekKind();
      if (!kind) return std::unexpected(kind.error());
      // A generation of another kind is skipped and leaves the default 0, whereas a number that is
      // no int64 fails the page.
      if (*kind != JsonKind::Number) return json.Skip();
      auto number = json.ReadNumber();
      if (!number) return std::unexpected(number.error());
      auto [end, ec] = std::from_chars(number->data(), number->data() + number->size(), item.generation);
      // Both tests are needed: 3.5 parses as 3 without an error code but stops at the point, and a
      // number too large for int64 sets the code.
      if (ec != std::errc() || end != number->data() + number->size()) return malformed("a generation is no integer");
      return {};
    }
    if (name == "annotations") {
      return eachMember(json, "annotations", [&](const std::string& key) -> support::Expected<void> {
        if (key != "grafana.app/folder") return json.Skip();
        auto text = stringValue(json);
        if (!text) return std::unexpected(text.error());
        // "general" and a value that is no string both end as "", the same as an item without the
        // annotation, so callers have one form of General to compare with.
        item.folderUid = *text && **text != "general" ? std::move(**text) : "";
        return {};
      });
    }
    return json.Skip();
  });
}

support::Expected<void> readStatus(JsonReader& json, ListedDashboard& item) {
  return eachMember(json, "an item's status", [&](const std::string& name) -> support::Expected<void> {
    if (name != "conversion") return json.Skip();
    return eachMember(json, "status.conversion", [&](const std::string& key) -> support::Expected<void> {
      if (key == "failed") {
        auto kind = json.PeekKind();
        if (!kind) return std::unexpected(kind.error());
        if (*kind != JsonKind::Bool) return json.Skip();
        auto failed = json.ReadBool();
        if (!failed) return std::unexpected(failed.error());
        // Only ever raises the flag, since the members may come in either order: with
        // storedVersion "v1beta1" read first, a later "failed": false must not clear it.
        item.converted = item.converted || *failed;
        return {};
      }
      if (key == "storedVersion") {
        auto text = stringValue(json);
        if (!text) return std::unexpected(text.error());
        // An empty storedVersion says nothing about the body and leaves the flag alone, as does
        // "v0alpha1" itself.
        if (*text && !(*text)->empty() && **text != kStoredVersion) item.converted = true;
        return {};
      }
      return json.Skip();
    });
  });
}

// `body` must be the very text `json` reads, because the reader's offsets are used to cut the spec
// out of it.
support::Expected<ListedDashboard> readItem(JsonReader& json, std::string_view body) {
  ListedDashboard item;
  // Kept as offset and size until the walk ends: the spec may come before the metadata, and the
  // model needs the uid.
  std::optional<std::pair<size_t, size_t>> spec;
  auto read = eachMember(json, "an item", [&](const std::string& name) -> support::Expected<void> {
    if (name == "metadata") return readMetadata(json, item);
    if (name == "status") return readStatus(json, item);
    if (name != "spec") return json.Skip();
    auto kind = json.PeekKind();
    if (!kind) return std::unexpected(kind.error());
    // Null is refused here too, unlike in eachMember, so that the recorded span is an object's
    // text and ModelWithUid finds its opening brace.
    if (*kind != JsonKind::Object) return malformed("an item's spec is no object");
    const size_t begin = json.Offset();
    if (auto ok = json.Skip(); !ok) return ok;
    spec = {begin, json.Offset() - begin};
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // Also catches an item that is null, which the walk above takes for an object without members.
  if (item.uid.empty()) return malformed("an item has no metadata.name");
  // An item without a spec, as in a metadata answer, keeps `model` unset rather than holding an
  // empty body.
  if (spec) item.model = ModelWithUid(body.substr(spec->first, spec->second), item.uid);
  return item;
}

}  // namespace

bool DashboardGroup::Offers(std::string_view version) const {
  return std::ranges::find(versions, version) != versions.end();
}

// Works on the text alone, without parsing, so the rest of the spec keeps its bytes: {"title":"A"}
// with uid x becomes {"uid":"x","title":"A"}. A text without a brace comes back unchanged.
std::string ModelWithUid(std::string_view spec, std::string_view uid) {
  const std::string member = "\"uid\":" + support::JsonQuote(uid);
  size_t inner = spec.find('{');
  if (inner == std::string_view::npos) return std::string(spec);
  ++inner;
  size_t next = spec.find_first_not_of(" \t\r\n", inner);
  // In an empty object such as { } a comma after the new member would make the JSON invalid, so
  // the first character that is not white space decides whether one is added.
  const bool empty = next != std::string_view::npos && spec[next] == '}';
  std::string model;
  model.reserve(spec.size() + member.size() + 1);
  model.append(spec.substr(0, inner));
  model.append(member);
  if (!empty) model.push_back(',');
  model.append(spec.substr(inner));
  return model;
}

support::Expected<DashboardGroup> DecodeDashboardGroup(std::string_view body) {
  JsonReader json(body);
  DashboardGroup group;
  auto read = eachMember(json, "the group", [&](const std::string& name) -> support::Expected<void> {
    if (name != "versions") return json.Skip();
    auto kind = json.PeekKind();
    if (!kind) return std::unexpected(kind.error());
    // A "versions" that is no array is skipped and leaves the group without versions, so Offers
    // answers false instead of the decoding failing.
    if (*kind != JsonKind::Array) return json.Skip();
    if (auto ok = json.BeginArray(); !ok) return ok;
    for (;;) {
      auto more = json.NextElement();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto ok = eachMember(json, "a version", [&](const std::string& key) -> support::Expected<void> {
        if (key != "version") return json.Skip();
        auto text = stringValue(json);
        if (!text) return std::unexpected(text.error());
        // An entry without a string "version" adds nothing, so the vector may be shorter than the
        // array.
        if (*text) group.versions.push_back(std::move(**text));
        return {};
      });
      if (!ok) return ok;
    }
  });
  if (!read) return std::unexpected(read.error());
  return group;
}

support::Expected<DashboardPage> DecodeDashboardPage(std::string_view body) {
  JsonReader json(body);
  DashboardPage page;
  bool items = false;
  auto kind = json.PeekKind();
  if (!kind) return malformed(kind.error().Message());
  // Tested ahead of the walk because eachMember lets null pass; a null answer would otherwise be
  // reported as having no items.
  if (*kind != JsonKind::Object) return malformed("the answer is no object");
  auto read = eachMember(json, "the answer", [&](const std::string& name) -> support::Expected<void> {
    if (name == "metadata") {
      return eachMember(json, "the list's metadata", [&](const std::string& key) -> support::Expected<void> {
        if (key != "continue") return json.Skip();
        auto text = stringValue(json);
        if (!text) return std::unexpected(text.error());
        if (*text) page.continueToken = std::move(**text);
        return {};
      });
    }
    if (name != "items") return json.Skip();
    auto kind = json.PeekKind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == JsonKind::Null) {
      // A null list counts as present but empty, while a missing "items" fails below.
      items = true;
      return json.ReadNull();
    }
    if (*kind != JsonKind::Array) return malformed("items is no array");
    items = true;
    if (auto ok = json.BeginArray(); !ok) return ok;
    for (;;) {
      auto more = json.NextElement();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto item = readItem(json, body);
      if (!item) return std::unexpected(item.error());
      page.items.push_back(std::move(*item));
    }
  });
  if (!read) {
    // Errors from malformed() already carry the prefix and pass unchanged; the reader's own get it
    // here, so it is never put on twice.
    const std::string& text = read.error().Message();
    if (text.starts_with("malformed list page: ")) return std::unexpected(read.error());
    return malformed(text);
  }
  // Keeps an answer such as {} from passing as an empty page.
  if (!items) return malformed("no items");
  return page;
}

}  // namespace grafana
