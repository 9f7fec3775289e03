#include "updater/dashboard_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "support/ascii.h"
#include "support/errno_text.h"
#include "support/gzip_decoder.h"
#include "support/json_binder.h"
#include "support/json_reader.h"
#include "support/retry_on_eintr.h"
#include "support/sha256.h"
#include "support/unique_fd.h"

namespace updater {
namespace {

using support::Expected;
using support::Fail;
using support::JsonKind;
using support::JsonReader;

constexpr size_t kReadChunk = 64 * 1024;

Expected<size_t> readSome(int fd, char* buf, size_t size) {
  ssize_t n = support::RetryOnEintr([&] { return ::read(fd, buf, size); });
  if (n < 0) return Fail(support::ErrnoText(errno));
  return static_cast<size_t>(n);
}

// Appends the rest of the file to `out`, reading straight into it; false once it holds more than
// `limit` bytes.
Expected<bool> readRest(int fd, std::string& out, size_t limit) {
  for (;;) {
    if (out.size() == out.capacity()) out.reserve(std::max(out.capacity() * 2, kReadChunk));
    const size_t old = out.size();
    const size_t room = std::min(out.capacity(), limit + 1) - old;
    out.resize(old + room);
    Expected<size_t> n = readSome(fd, out.data() + old, room);
    out.resize(old + (n ? *n : 0));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return true;
    if (out.size() > limit) return false;
  }
}

std::unexpected<support::Error> corrupt(const support::Error& error) {
  std::string_view text = error.Message();
  if (text.starts_with("gzip: ")) text.remove_prefix(6);
  return Fail("corrupt gzip data: " + std::string(text));
}

// Inflates input member after member: `head` first, then what `more` gives until it gives
// nothing.
Expected<DashboardFileContent> inflate(std::string_view head, const std::function<Expected<std::string_view>()>& more,
                                       size_t sizeHint) {
  DashboardFileContent content;
  std::string& out = content.bytes;
  out.reserve(std::min(sizeHint, kMaxDashboardFileBytes));
  bool tooLarge = false;
  const support::GzipDecoder::Sink keep = [&](std::string_view piece) {
    if (piece.size() > kMaxDashboardFileBytes - out.size()) {
      tooLarge = true;
      return false;
    }
    out.append(piece);
    return true;
  };
  auto decoder = std::make_unique<support::GzipDecoder>();
  std::string_view input = head;
  for (;;) {
    while (!input.empty()) {
      if (decoder->Ended()) decoder = std::make_unique<support::GzipDecoder>();  // a further member
      if (auto fed = decoder->Feed(input, keep); !fed) return corrupt(fed.error());
      if (tooLarge) return Fail("larger than 64 MiB once decompressed");
      input.remove_prefix(input.size() - decoder->Unused());
    }
    Expected<std::string_view> next = more();
    if (!next) return std::unexpected(next.error());
    if (next->empty()) break;
    input = *next;
  }
  if (!decoder->Finish()) return Fail("corrupt gzip data: unexpected end of file");
  return content;
}

// The last member's trailer holds its size (mod 2^32): a hint that saves regrowing the output.
size_t trailerSize(std::string_view trailer) {
  const auto byte = [&](size_t i) { return uint32_t{static_cast<unsigned char>(trailer[i])}; };
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

bool isGzip(std::string_view head) { return head.size() >= 2 && head[0] == '\x1f' && head[1] == '\x8b'; }

// Inflates the file, whose first bytes `head` are already read.
Expected<DashboardFileContent> readGzip(int fd, std::string_view head, std::optional<size_t> fileSize) {
  size_t hint = 0;
  if (char trailer[4]; fileSize && *fileSize >= 18 && ::pread(fd, trailer, 4, static_cast<off_t>(*fileSize - 4)) == 4) {
    hint = trailerSize({trailer, 4});
  }
  std::string buffer(kReadChunk, '\0');
  return inflate(head, [&]() -> Expected<std::string_view> {
    Expected<size_t> n = readSome(fd, buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    return std::string_view(buffer.data(), *n);
  }, hint);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The members that shaping looks at, wherever they stand.
enum class Key : uint8_t {
  Dashboard, Overwrite, FolderUid, FolderId, RequestInputs,  // an import request's, as the server matches them
  Kind, ApiVersion, Spec, Metadata,           // a resource's
  Annotations, FolderAnnotation,              // its metadata's
  Id, Uid, Inputs,                            // a model's
  Name, Type, PluginId, Value,                // an input's
};

std::optional<Key> keyOf(std::string_view name) {
  // The server reads an import request into a record, matching names without regard to case;
  // everything else it reads as a map, where names are exact.
  static constexpr std::pair<std::string_view, Key> kFolded[] = {
      {"dashboard", Key::Dashboard}, {"overwrite", Key::Overwrite},
      {"folderUid", Key::FolderUid}, {"folderId", Key::FolderId}, {"inputs", Key::RequestInputs}};
  static constexpr std::pair<std::string_view, Key> kExact[] = {
      {"kind", Key::Kind}, {"apiVersion", Key::ApiVersion}, {"spec", Key::Spec},
      {"metadata", Key::Metadata}, {"annotations", Key::Annotations},
      {"grafana.app/folder", Key::FolderAnnotation}, {"id", Key::Id}, {"uid", Key::Uid}, {"__inputs", Key::Inputs},
      {"name", Key::Name}, {"type", Key::Type}, {"pluginId", Key::PluginId}, {"value", Key::Value}};
  for (const auto& [text, key] : kFolded) {
    if (support::EqualFoldAscii(name, text)) return key;
  }
  for (const auto& [text, key] : kExact) {
    if (name == text) return key;
  }
  return std::nullopt;
}

// One object's members of interest, as views of the bytes.
struct ObjectScan {
  struct Member {
    Key key;
    std::string_view value;
  };
  std::string_view bytes;          // "{" to "}"; empty when there is no such object
  const char* insertAt = nullptr;  // where a new member goes: past the last value, or past the "{"
  bool empty = true;               // no members at all
  std::vector<Member> members;     // in order

  // The value of the last member with `key`: the one the server keeps.
  std::optional<std::string_view> Last(Key key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (it->key == key) return it->value;
    }
    return std::nullopt;
  }
};

// Walks the object the reader stands at, in `text`. The last "dashboard" and "spec" members'
// objects are scanned into `dashboard` and `spec` when given.
Expected<void> scanObject(JsonReader& json, std::string_view text, ObjectScan& scan,
                          ObjectScan* dashboard = nullptr, ObjectScan* spec = nullptr) {
  const size_t begin = json.Offset();
  if (auto ok = json.BeginObject(); !ok) return ok;
  scan.insertAt = text.data() + json.Offset();
  for (;;) {
    std::string_view name;
    Expected<bool> more = json.NextMember(name);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const std::optional<Key> key = keyOf(name);
    Expected<JsonKind> kind = json.PeekKind();
    if (!kind) return std::unexpected(kind.error());
    const size_t valueBegin = json.Offset();
    ObjectScan* inner = key == Key::Dashboard ? dashboard : key == Key::Spec ? spec : nullptr;
    if (inner != nullptr) *inner = {};
    Expected<void> done = inner != nullptr && *kind == JsonKind::Object ? scanObject(json, text, *inner)
                                                                        : json.Skip();
    if (!done) return done;
    const size_t valueEnd = json.Offset();
    if (key) scan.members.push_back({*key, text.substr(valueBegin, valueEnd - valueBegin)});
    scan.insertAt = text.data() + valueEnd;
    scan.empty = false;
  }
  scan.bytes = text.substr(begin, json.Offset() - begin);
  return {};
}

// Scans a member's value, when it is an object.
bool scanMember(std::string_view value, ObjectScan& scan) {
  JsonReader json(value);
  Expected<JsonKind> kind = json.PeekKind();
  return kind && *kind == JsonKind::Object && scanObject(json, value, scan);
}

JsonKind kindOf(std::string_view value) {
  JsonReader json(value);
  return json.PeekKind().value_or(JsonKind::Null);
}

// The decoded text of a value that is a string.
std::optional<std::string> stringOf(std::optional<std::string_view> value) {
  if (!value || value->empty() || value->front() != '"') return std::nullopt;
  JsonReader json(*value);
  Expected<std::string_view> text = json.ReadString();
  if (!text) return std::nullopt;
  return std::string(*text);
}

// A change to a document: the bytes [at, at + length) become `text` (length 0 inserts).
struct Edit {
  const char* at;
  size_t length;
  std::string text;
};

// `base` with the edits made, which are in order and lie within it.
void appendEdited(std::string& out, std::string_view base, const std::vector<Edit>& edits) {
  const char* from = base.data();
  for (const Edit& edit : edits) {
    out.append(from, edit.at);
    out += edit.text;
    from = edit.at + edit.length;
  }
  out.append(from, base.data() + base.size());
}

size_t editedSize(std::string_view base, const std::vector<Edit>& edits) {
  size_t size = base.size();
  for (const Edit& edit : edits) size += edit.text.size() - edit.length;
  return size;
}

// A member to set in an object: every member with `key` gets `value`; with `add`, one is added
// (named `name`) after the last member when there is none.
struct Setting {
  Key key;
  std::string_view name;
  std::string value;
  bool add = true;
};

// The edits that make the settings, in order.
std::vector<Edit> settingEdits(const ObjectScan& object, const std::vector<Setting>& settings) {
  std::vector<Edit> edits;
  std::vector<bool> found(settings.size());
  for (const auto& member : object.members) {
    for (size_t i = 0; i < settings.size(); ++i) {
      if (member.key != settings[i].key) continue;
      edits.push_back({member.value.data(), member.value.size(), settings[i].value});
      found[i] = true;
    }
  }
  std::string added;
  for (size_t i = 0; i < settings.size(); ++i) {
    if (found[i] || !settings[i].add) continue;
    if (!object.empty || !added.empty()) added += ',';
    added += support::JsonQuote(settings[i].name);
    added += ':';
    added += settings[i].value;
  }
  if (!added.empty()) edits.push_back({object.insertAt, 0, std::move(added)});
  return edits;
}

// "null", "a number", "an object": a value's kind as an error names it.
std::string described(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Array:
    case JsonKind::Object: return std::string("an ") + support::JsonKindName(kind);
    default: return std::string("a ") + support::JsonKindName(kind);
  }
}

// "is missing" or "is a number, not a string", for a member that must be a string.
std::string notAString(std::optional<std::string_view> value) {
  if (!value) return "is missing";
  return "is " + described(kindOf(*value)) + ", not a string";
}

using Datasources = Expected<const std::vector<grafana::Datasource>*>;

// The plugin id of server-side expressions: the server gives every declared input of it this
// value, whatever its type and whatever the request's inputs say.
constexpr std::string_view kExpressions = "__expr__";

// One input of a model's "__inputs" (its value unused) or of a request's "inputs".
struct InputEntry {
  std::string name, type, value;
  bool expressions = false;  // declared with "pluginId": "__expr__"
};

// The text each "${NAME}" becomes, as the server picks the inputs: for each declared one,
// "__expr__" for an input of expressions, else the first given input of its type named as it is
// or "*". None when a declared input finds none (the server refuses such an import).
std::optional<InputValues> inputValues(const std::vector<InputEntry>& declared, const std::vector<InputEntry>& given) {
  InputValues values;
  for (const InputEntry& input : declared) {
    if (input.expressions) {
      values.insert_or_assign(input.name, std::string(kExpressions));
      continue;
    }
    auto match = std::find_if(given.begin(), given.end(), [&](const InputEntry& g) {
      return g.type == input.type && (g.name == input.name || g.name == "*");
    });
    if (match == given.end()) return std::nullopt;
    values.insert_or_assign(input.name, match->value);
  }
  return values;
}

// The uid of the datasource for input `name` of plugin type `plugin`.
Expected<std::string> datasourceUid(const std::string& name, std::optional<std::string_view> pluginValue,
                                    const ShapeOptions& options, std::optional<Datasources>& fetched) {
  if (options.datasourceUids != nullptr) {
    if (auto it = options.datasourceUids->find(name); it != options.datasourceUids->end()) return it->second;
  }
  const std::string wayOut = "; map it with DASHSYNC_DATASOURCES=" + name + "=UID";
  const std::optional<std::string> plugin = stringOf(pluginValue);
  if (!plugin) return Fail("input " + name + ": \"pluginId\" " + notAString(pluginValue) + wayOut);
  if (!fetched) {
    fetched = options.serverDatasources ? options.serverDatasources()
                                        : Datasources(Fail("the server's datasources are not known"));
  }
  if (!*fetched) return Fail("input " + name + ": " + fetched->error().Message());
  const grafana::Datasource* only = nullptr;
  size_t count = 0;
  if (**fetched != nullptr) {
    for (const grafana::Datasource& datasource : ***fetched) {
      if (datasource.Type != *plugin) continue;
      if (datasource.IsDefault) return datasource.Uid;
      only = &datasource;
      ++count;
    }
  }
  if (count == 1) return only->Uid;
  if (count == 0) return Fail("input " + name + ": no datasource of type \"" + *plugin + "\" on the server" + wayOut);
  return Fail("input " + name + ": " + std::to_string(count) + " datasources of type \"" + *plugin +
              "\" and none is the default" + wayOut);
}

// The elements of the request's "inputs" for the model's "__inputs" value; `given` gets them too.
Expected<std::string> resolveInputs(std::string_view inputs, const ShapeOptions& options,
                                    std::vector<InputEntry>& given) {
  if (kindOf(inputs) != JsonKind::Array) {
    return Fail("__inputs is " + described(kindOf(inputs)) + ", not an array");
  }
  std::string out;
  std::optional<Datasources> fetched;
  JsonReader json(inputs);
  if (auto ok = json.BeginArray(); !ok) return std::unexpected(ok.error());
  for (size_t index = 0;; ++index) {
    Expected<bool> more = json.NextElement();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const std::string at = "__inputs[" + std::to_string(index) + "]";
    Expected<JsonKind> kind = json.PeekKind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != JsonKind::Object) {
      return Fail(at + " is " + described(*kind) + ", not an object");
    }
    ObjectScan entry;
    if (auto ok = scanObject(json, inputs, entry); !ok) return std::unexpected(ok.error());
    const std::optional<std::string_view> nameValue = entry.Last(Key::Name);
    const std::optional<std::string> name = stringOf(nameValue);
    if (!name) return Fail(at + ": \"name\" " + notAString(nameValue));
    const std::optional<std::string_view> typeValue = entry.Last(Key::Type);
    const std::optional<std::string> type = stringOf(typeValue);
    if (!type) return Fail("input " + *name + ": \"type\" " + notAString(typeValue));
    const std::optional<std::string_view> pluginValue = entry.Last(Key::PluginId);
    std::string value;
    if (stringOf(pluginValue) == kExpressions) {
      value = support::JsonQuote(kExpressions);
      given.push_back({*name, *type, std::string(kExpressions), true});
    } else if (*type == "datasource") {
      Expected<std::string> uid = datasourceUid(*name, pluginValue, options, fetched);
      if (!uid) return std::unexpected(uid.error());
      value = support::JsonQuote(*uid);
      given.push_back({*name, *type, std::move(*uid)});
    } else if (*type == "constant") {
      const std::optional<std::string_view> constant = entry.Last(Key::Value);
      std::optional<std::string> text = stringOf(constant);
      if (!text) return Fail("input " + *name + ": \"value\" " + notAString(constant));
      value = *constant;
      given.push_back({*name, *type, std::move(*text)});
    } else {
      return Fail("input " + *name + ": type \"" + *type +
                  "\" cannot be resolved (only \"datasource\" and \"constant\" can)");
    }
    if (!out.empty()) out += ',';
    out += "{\"name\":";
    out += *nameValue;
    out += ",\"type\":";
    out += *typeValue;
    if (stringOf(pluginValue)) {
      out += ",\"pluginId\":";
      out += *pluginValue;
    }
    out += ",\"value\":";
    out += value;
    out += '}';
  }
  return out;
}

// The import request around a model. `uid` is given to a model that names none (DerivedUid when
// empty); `folderUid` goes into the request when the service has no folder of its own.
Expected<DashboardBody> importRequest(DashboardBody::Shape shape, const ObjectScan& model, std::string uid,
                                      std::string folderUid, const ShapeOptions& options) {
  DashboardBody body{shape};
  std::optional<std::string> own = stringOf(model.Last(Key::Uid));
  const bool ownUid = own && !own->empty();
  if (ownUid) {
    body.uid = std::move(*own);
  } else {
    body.uid = uid.empty() ? DerivedUid(options.fileName) : std::move(uid);
  }
  std::string inputs;
  std::vector<InputEntry> given;
  if (std::optional<std::string_view> declared = model.Last(Key::Inputs)) {
    Expected<std::string> resolved = resolveInputs(*declared, options, given);
    if (!resolved) return std::unexpected(resolved.error());
    inputs = std::move(*resolved);
  }

  // A numeric id names a dashboard of the server the model came from: the import would fail.
  std::vector<Setting> settings{{Key::Id, "id", "null", false}};
  if (!ownUid) settings.push_back({Key::Uid, "uid", support::JsonQuote(body.uid)});
  const std::vector<Edit> edits = settingEdits(model, settings);

  std::string tail = ",\"overwrite\":true,\"inputs\":[" + inputs + "]";
  if (options.folder != nullptr) {
    tail += ",\"folderUid\":" + support::JsonQuote(options.folder->Uid) + ",\"folderId\":" + std::to_string(options.folder->Id);
  } else if (!folderUid.empty()) {
    tail += ",\"folderUid\":" + support::JsonQuote(folderUid);
  }
  tail += '}';
  constexpr std::string_view kHead = "{\"dashboard\":";
  const size_t modelSize = editedSize(model.bytes, edits);
  body.bytes.reserve(kHead.size() + modelSize + tail.size());
  body.bytes += kHead;
  appendEdited(body.bytes, model.bytes, edits);
  body.bytes += tail;
  // Every declared input was given one of its own just above.
  body.stored = DashboardBody::Stored{kHead.size(), modelSize, inputValues(given, given).value_or(InputValues{}),
                                      options.folder != nullptr ? options.folder->Uid : std::move(folderUid)};
  return body;
}

// The values of an import request's inputs, as the server reads them; none where it would refuse
// the import for them. The model is read as a map (exact names; "__inputs" other than an array
// declares nothing), the request into records (names without regard to case).
std::optional<InputValues> requestInputValues(const ObjectScan& request, const ObjectScan& model) {
  std::vector<InputEntry> declared;
  if (std::optional<std::string_view> value = model.Last(Key::Inputs); value && kindOf(*value) == JsonKind::Array) {
    JsonReader json(*value);
    if (!json.BeginArray()) return std::nullopt;
    for (;;) {
      Expected<bool> more = json.NextElement();
      if (!more) return std::nullopt;
      if (!*more) break;
      ObjectScan entry;
      if (json.PeekKind().value_or(JsonKind::Null) != JsonKind::Object || !scanObject(json, *value, entry)) {
        return std::nullopt;
      }
      std::optional<std::string> name = stringOf(entry.Last(Key::Name));
      std::optional<std::string> type = stringOf(entry.Last(Key::Type));
      if (!name || !type) return std::nullopt;
      declared.push_back({std::move(*name), std::move(*type), "", stringOf(entry.Last(Key::PluginId)) == kExpressions});
    }
  }
  std::vector<InputEntry> given;
  if (std::optional<std::string_view> value = request.Last(Key::RequestInputs)) {
    support::JsonBinder json(*value);
    auto read = json.List("a list of inputs", [&] {
      InputEntry& input = given.emplace_back();
      const auto fields = std::to_array<support::JsonField>({{"name", &input.name, support::JsonMatch::Strict},
                                                             {"type", &input.type, support::JsonMatch::Strict},
                                                             {"value", &input.value, support::JsonMatch::Strict}});
      return json.Object(fields, "input");
    });
    if (!read || !json.Mismatch()) return std::nullopt;
  }
  return inputValues(declared, given);
}

// The folder an import request goes to by itself, by uid: its "folderUid", else General when it
// names no "folderId"; none when it names its folder by id alone, or a member the server refuses.
std::optional<std::string> requestFolder(const ObjectScan& request) {
  if (std::optional<std::string_view> uid = request.Last(Key::FolderUid); uid && *uid != "null") {
    std::optional<std::string> text = stringOf(uid);
    if (!text) return std::nullopt;
    if (!text->empty()) return text;
  }
  std::optional<std::string_view> id = request.Last(Key::FolderId);
  if (!id || *id == "null" || *id == "0") return std::string();
  return std::nullopt;
}

// A resource's metadata.name and its "grafana.app/folder" annotation, where strings.
struct Metadata {
  std::string name;
  std::string folder;
};

Metadata metadataOf(std::optional<std::string_view> value) {
  Metadata metadata;
  ObjectScan scan, annotations;
  if (!value || !scanMember(*value, scan)) return metadata;
  metadata.name = stringOf(scan.Last(Key::Name)).value_or("");
  if (std::optional<std::string_view> found = scan.Last(Key::Annotations); found && scanMember(*found, annotations)) {
    metadata.folder = stringOf(annotations.Last(Key::FolderAnnotation)).value_or("");
  }
  return metadata;
}

}  // namespace

Expected<DashboardFileContent> ReadDashboardFile(const std::string& path) {
  support::UniqueFd fd(support::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return Fail(support::ErrnoText(errno));
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) return Fail(support::ErrnoText(errno));
  std::optional<size_t> size;
  if (S_ISREG(status.st_mode)) size = static_cast<size_t>(status.st_size);

  char head[2];
  size_t got = 0;
  while (got < sizeof head) {
    Expected<size_t> n = readSome(fd.Get(), head + got, sizeof head - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (isGzip({head, got})) return readGzip(fd.Get(), {head, got}, size);

  DashboardFileContent content;
  if (size && *size > kMaxDashboardFileBytes) {
    content.oversized = true;
    return content;
  }
  // One byte beyond the size lets the read that meets the end come without regrowing.
  content.bytes.reserve(size.value_or(0) + 1);
  content.bytes.append(head, got);
  Expected<bool> fits = readRest(fd.Get(), content.bytes, kMaxDashboardFileBytes);
  if (!fits) return std::unexpected(fits.error());
  if (!*fits) {
    std::string().swap(content.bytes);
    content.oversized = true;
  }
  return content;
}

Expected<DashboardFileContent> DecodeDashboardContent(std::string bytes) {
  if (!isGzip(bytes)) return DashboardFileContent{std::move(bytes)};
  const size_t hint = bytes.size() >= 18 ? trailerSize(std::string_view(bytes).substr(bytes.size() - 4)) : 0;
  return inflate(bytes, [] { return Expected<std::string_view>(); }, hint);
}

Expected<DashboardBody> ShapeDashboardFile(std::string content, const ShapeOptions& options) {
  ObjectScan top, dashboard, spec;
  {
    JsonReader json(content);
    Expected<JsonKind> kind = json.PeekKind();
    const bool object = kind && *kind == JsonKind::Object && scanObject(json, content, top, &dashboard, &spec) &&
                        std::all_of(content.begin() + static_cast<ptrdiff_t>(json.Offset()), content.end(), isSpace);
    if (!object) return DashboardBody{DashboardBody::Shape::Other, std::move(content)};
  }

  if (top.Last(Key::Dashboard)) {
    DashboardBody body{DashboardBody::Shape::ImportRequest};
    body.overwrite = top.Last(Key::Overwrite) == "true";
    if (std::optional<std::string> uid = stringOf(dashboard.Last(Key::Uid))) body.uid = std::move(*uid);
    std::optional<InputValues> inputs;
    std::optional<std::string> folderUid =
        options.folder != nullptr ? std::optional(options.folder->Uid) : requestFolder(top);
    if (!dashboard.bytes.empty()) inputs = requestInputValues(top, dashboard);
    // Where the model lies once the edits before it are made.
    auto storedAt = [&](const std::vector<Edit>& edits) -> std::optional<DashboardBody::Stored> {
      if (!inputs || !folderUid) return std::nullopt;
      size_t at = static_cast<size_t>(dashboard.bytes.data() - content.data());
      for (const Edit& edit : edits) {
        if (edit.at < dashboard.bytes.data()) at += edit.text.size() - edit.length;
      }
      return DashboardBody::Stored{at, dashboard.bytes.size(), std::move(*inputs), std::move(*folderUid)};
    };
    if (options.folder == nullptr) {
      body.stored = storedAt({});
      body.bytes = std::move(content);
      return body;
    }
    const std::vector<Edit> edits =
        settingEdits(top, {{Key::FolderUid, "folderUid", support::JsonQuote(options.folder->Uid)},
                           {Key::FolderId, "folderId", std::to_string(options.folder->Id)}});
    body.stored = storedAt(edits);
    body.bytes.reserve(editedSize(content, edits));
    appendEdited(body.bytes, content, edits);
    return body;
  }

  constexpr std::string_view kGroup = "dashboard.grafana.app/";
  const std::optional<std::string> apiVersion = stringOf(top.Last(Key::ApiVersion));
  if (stringOf(top.Last(Key::Kind)) == "Dashboard" && apiVersion && apiVersion->starts_with(kGroup) &&
      !spec.bytes.empty()) {
    const std::string_view version = std::string_view(*apiVersion).substr(kGroup.size());
    if (!version.starts_with("v0") && !version.starts_with("v1")) {
      return Fail("schema v2 dashboards cannot be imported (apiVersion " + *apiVersion + ")");
    }
    Metadata metadata = metadataOf(top.Last(Key::Metadata));
    return importRequest(DashboardBody::Shape::Resource, spec, std::move(metadata.name), std::move(metadata.folder),
                         options);
  }
  return importRequest(DashboardBody::Shape::BareModel, top, "", "", options);
}

std::string DerivedUid(std::string_view fileName) {
  constexpr size_t kMaxUid = 40;
  constexpr size_t kHashDigits = 10;
  std::string_view stem = fileName;
  for (std::string_view suffix : {"-dashboard.json", ".json"}) {
    if (stem.ends_with(suffix)) {
      stem.remove_suffix(suffix.size());
      break;
    }
  }
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  if (!stem.empty() && stem.size() <= kMaxUid && std::all_of(stem.begin(), stem.end(), allowed)) {
    return std::string(stem);
  }
  const std::string hash = support::Sha256Hex(stem).substr(0, kHashDigits);
  std::string uid;
  for (char c : stem.substr(0, kMaxUid - kHashDigits - 1)) uid += allowed(c) ? c : '-';
  if (!uid.empty()) uid += '-';
  return uid + hash;
}

}  // namespace updater
