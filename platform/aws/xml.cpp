/*
 * Turns S3 and STS answers into typed results and writes the XML bodies of two S3 requests. A
 * parser loads the body, has the root element checked, and mostly reads its fields through one
 * collector that remembers the first problem; a closing step then yields either the whole value or
 * that failure, so no half-read result gets out. An error document in place of the expected root
 * is reported as a failure of its own kind, with the service's code. Nodes are handles into the
 * loaded document, which must therefore outlive them. The writers escape text and refuse or drop
 * what XML cannot carry.
 */
#include "platform/aws/xml.hpp"

#include <pugixml.hpp>

#include <charconv>

#include "platform/aws/utf8.hpp"

namespace qv::aws {
namespace {

// parse_default without parse_eol (which would turn "\r\n" and "\r" in keys into "\n") and with
// parse_ws_pcdata (which keeps a key made only of spaces).
constexpr unsigned kParseOptions = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_ws_pcdata;

// The encoding is fixed to UTF-8 instead of being detected. load_buffer works on its own copy, so
// `body` need not outlive the document, but nodes and their names are valid only as long as `doc`.
bool load(pugi::xml_document& doc, std::string_view body) {
  return static_cast<bool>(doc.load_buffer(body.data(), body.size(), kParseOptions, pugi::encoding_utf8));
}

// S3 element names are matched without their namespace prefix, if any.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  // "s3:Key" and "Key" both give "Key". The view points into the document's memory.
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Finds the first direct child of that name. The type test matters because white space between
// elements is kept as text nodes. A null parent has no children, so lookups can be nested without
// a check in between, and the end result is simply a null node.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  return {};
}

// Visits direct children in document order; a null parent means no call of `f`.
template <class F>
void each_child(const pugi::xml_node& parent, std::string_view name, F f) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) f(c);
}

// The text of an element: all its text and CDATA children joined (a CDATA section may split
// the text).
std::string element_text(const pugi::xml_node& n) {
  // The usual case, a single text node, is returned without joining. Otherwise text inside nested
  // elements is not collected, and an element without text gives an empty string.
  pugi::xml_node first = n.first_child();
  if (first && !first.next_sibling() && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata))
    return first.value();
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// Undoes form-style URL encoding: "a%2Fb+c" becomes "a/b c". A cut-off or non-hexadecimal escape
// gives nothing. The result can be any bytes, so the caller has to check it for UTF-8 itself.
std::optional<std::string> url_decode_plus(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two more characters must follow the percent sign: "%41" passes at i = 0 as 2 < 3, while
      // "%4" does not.
      if (i + 2 >= s.size()) return std::nullopt;
      auto hexv = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      const int hi = hexv(s[i + 1]), lo = hexv(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" hi is 2 and lo is 15, so 2 * 16 + 15 = 47, the slash. The extra step of 2 below
      // and the loop's own increment pass over all three characters.
      out.push_back(static_cast<char>((hi << 4) | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reads the fields of one document and keeps the first failure; callers check failed() once
// at the end.
class Fields {
 public:
  explicit Fields(std::string root) : path_(std::move(root)) {}

  bool failed() const { return failure_.has_value(); }
  // Call only when failed() is true; otherwise there is no failure to dereference.
  XmlFailure take_failure() { return std::move(*failure_); }
  // Later failures are dropped, so the message names the first problem met in reading order.
  void fail(std::string detail) {
    if (!failure_) failure_ = XmlFailure{XmlFailure::Kind::Malformed, std::move(detail), std::nullopt};
  }
  // Has to be set before the first field with `decode` is read, since text_of looks at it at that
  // moment; until then such fields are taken literally.
  void set_url_encoded(bool v) { url_encoded_ = v; }

  // Optional text; `decode` marks fields that EncodingType=url encodes.
  std::optional<std::string> text(const pugi::xml_node& parent, std::string_view name, bool decode = false) {
    return text_of(child(parent, name), parent, name, decode);
  }
  // The same for an element already found: `n` is the child `name` of `parent`, or null.
  std::optional<std::string> text_of(const pugi::xml_node& n, const pugi::xml_node& parent, std::string_view name,
                                     bool decode = false) {
    // An absent element gives nothing and is no failure. A null return for an element that exists
    // means a failure has been recorded.
    if (!n) return std::nullopt;
    std::string v = element_text(n);
    // Text without "%" or "+" would decode to itself, so the copy is skipped.
    if (decode && url_encoded_ && v.find_first_of("%+") != std::string::npos) {
      auto d = url_decode_plus(v);
      if (!d) {
        fail(where(parent, name) + " is not valid URL encoding");
        return std::nullopt;
      }
      v = std::move(*d);
    }
    // The check follows the decoding because escapes can produce broken bytes: "%FF" is plain
    // ASCII before it and invalid UTF-8 after it.
    if (!is_valid_utf8(v)) {
      fail(where(parent, name) + " is not valid UTF-8");
      return std::nullopt;
    }
    return v;
  }
  std::string required(const pugi::xml_node& parent, std::string_view name, bool decode = false) {
    return required_of(child(parent, name), parent, name, decode);
  }
  std::string required_of(const pugi::xml_node& n, const pugi::xml_node& parent, std::string_view name,
                          bool decode = false) {
    auto v = text_of(n, parent, name, decode);
    if (!v) {
      // With the element present, text_of has already recorded why it could not be read. An
      // element that is present but empty counts as given and returns an empty string.
      if (!n) fail(where(parent, name) + " is missing");
      return {};
    }
    return std::move(*v);
  }
  std::optional<std::uint64_t> u64(const pugi::xml_node& parent, std::string_view name) {
    return u64_of(child(parent, name), parent, name);
  }
  std::optional<std::uint64_t> u64_of(const pugi::xml_node& n, const pugi::xml_node& parent, std::string_view name) {
    auto v = text_of(n, parent, name);
    if (!v) return std::nullopt;
    std::uint64_t out = 0;
    const auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    // The number must fill the whole text, so an empty value, "12a", " 12", "-1" and anything
    // beyond 64 bits fail the document rather than being cut short.
    if (v->empty() || ec != std::errc{} || p != v->data() + v->size()) {
      fail(where(parent, name) + " is not a whole number");
      return std::nullopt;
    }
    return out;
  }
  std::optional<int> i32(const pugi::xml_node& parent, std::string_view name) {
    return i32_of(child(parent, name), parent, name);
  }
  // Follows the same rules as u64_of, except that a leading minus is accepted and the limits are
  // those of int.
  std::optional<int> i32_of(const pugi::xml_node& n, const pugi::xml_node& parent, std::string_view name) {
    auto v = text_of(n, parent, name);
    if (!v) return std::nullopt;
    int out = 0;
    const auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    if (v->empty() || ec != std::errc{} || p != v->data() + v->size()) {
      fail(where(parent, name) + " is not a whole number");
      return std::nullopt;
    }
    return out;
  }
  // A listed size: absent or negative counts as 0; any other text that is not a whole number
  // fails the document.
  std::uint64_t listed_size(const pugi::xml_node& parent, std::string_view name) {
    return listed_size_of(child(parent, name), parent, name);
  }
  std::uint64_t listed_size_of(const pugi::xml_node& n, const pugi::xml_node& parent, std::string_view name) {
    auto v = text_of(n, parent, name);
    if (!v) return 0;
    // "-1" gives 0 here. The length test keeps a lone "-" out of this case, so it goes on to
    // u64_of and fails the document.
    if (v->size() > 1 && (*v)[0] == '-' && v->find_first_not_of("0123456789", 1) == std::string::npos) return 0;
    return u64_of(n, parent, name).value_or(0);
  }
  bool boolean(const pugi::xml_node& parent, std::string_view name) {
    return boolean_of(child(parent, name), parent, name);
  }
  // An absent element reads as false. The comparison is exact, so "True" or "1" fails the
  // document.
  bool boolean_of(const pugi::xml_node& n, const pugi::xml_node& parent, std::string_view name) {
    auto v = text_of(n, parent, name);
    if (!v) return false;
    if (*v == "true") return true;
    if (*v != "false") fail(where(parent, name) + " is neither true nor false");
    return false;
  }
  std::optional<TimePoint> time(const pugi::xml_node& parent, std::string_view name) {
    return time_of(child(parent, name), parent, name);
  }
  // Absence is not a failure, but text that is present must parse. Times beyond the range of
  // TimePoint come back clamped and therefore pass.
  std::optional<TimePoint> time_of(const pugi::xml_node& n, const pugi::xml_node& parent, std::string_view name) {
    auto v = text_of(n, parent, name);
    if (!v) return std::nullopt;
    auto t = parse_iso8601(*v);
    if (!t) fail(where(parent, name) + " is not a time stamp");
    return t;
  }
  // Values stay the text the service sent; an algorithm missing from the answer leaves its field
  // unset.
  s3::Checksums checksums(const pugi::xml_node& parent) {
    s3::Checksums c;
    c.crc32 = text(parent, "ChecksumCRC32");
    c.crc32c = text(parent, "ChecksumCRC32C");
    c.crc64nvme = text(parent, "ChecksumCRC64NVME");
    c.sha256 = text(parent, "ChecksumSHA256");
    c.sha1 = text(parent, "ChecksumSHA1");
    c.type = text(parent, "ChecksumType");
    return c;
  }
  s3::Owner owner(const pugi::xml_node& parent) { return owner_of(child(parent, "Owner")); }
  // `n`: the Owner element, or null.
  s3::Owner owner_of(const pugi::xml_node& n) {
    s3::Owner o;
    if (n) {
      o.id = text(n, "ID");
      o.display_name = text(n, "DisplayName");
    }
    return o;
  }

 private:
  // Builds the path used in failure messages by climbing from `parent` until the document node,
  // which is not an element: a part's number gives "ListPartsResult/Part/PartNumber". With a null
  // parent only "/" and the name remain.
  std::string where(const pugi::xml_node& parent, std::string_view name) const {
    std::string p;
    for (pugi::xml_node n = parent; n && n.type() == pugi::node_element; n = n.parent())
      p = std::string(local_name(n)) + (p.empty() ? "" : "/") + p;
    return p + "/" + std::string(name);
  }

  std::string path_;
  bool url_encoded_ = false;
  std::optional<XmlFailure> failure_;
};

// Gives nothing for any other root name, which open_root takes as the sign to go on. The
// collector's failure state is deliberately left unread here.
std::optional<s3::ErrorBody> read_error_root(const pugi::xml_node& root) {
  if (local_name(root) != "Error") return std::nullopt;
  Fields f("Error");
  s3::ErrorBody e;
  e.code = f.text(root, "Code").value_or("");
  e.message = f.text(root, "Message").value_or("");
  e.request_id = f.text(root, "RequestId");
  e.host_id = f.text(root, "HostId");
  e.region = f.text(root, "Region");
  e.endpoint = f.text(root, "Endpoint");
  e.bucket = f.text(root, "Bucket");
  e.key = f.text(root, "Key");
  // An error document with broken text still says "this failed": keep what could be read.
  return e;
}

// Loads the document and checks its root element. An <Error> root becomes ErrorDocument.
template <class T>
std::expected<pugi::xml_node, XmlFailure> open_root(pugi::xml_document& doc, std::string_view body,
                                                    std::string_view root_name) {
  if (!load(doc, body))
    return std::unexpected(XmlFailure{XmlFailure::Kind::Malformed, "the answer is not well-formed XML", std::nullopt});
  // The node returned at the end belongs to `doc`, so the caller has to own the document and keep
  // it as long as it reads.
  pugi::xml_node root = doc.document_element();
  // Error documents are tested before the expected name, so the caller gets the service's own code
  // and not just a wrong-element message. Braced initialisers are evaluated left to right, so
  // err->code is read before err is moved.
  if (auto err = read_error_root(root))
    return std::unexpected(XmlFailure{XmlFailure::Kind::ErrorDocument,
                                      "the answer is an error document (" + err->code + ")", std::move(err)});
  // Some S3-compatible servers name the root after the operation's output ("ListPartsResponse"
  // for "ListPartsResult", "GetBucketVersioningResponse" for "VersioningConfiguration"); the
  // content is the same.
  const std::string_view got = local_name(root);
  // The 8 and 6 are the lengths of "Response" and "Result": "ListPartsResponse" and
  // "ListPartsResult" both shorten to "ListParts" and match. For expected names that do not end in
  // "Result", only the versioning exception applies.
  const bool alias = (root_name.ends_with("Result") && got.ends_with("Response") &&
                      got.substr(0, got.size() - 8) == root_name.substr(0, root_name.size() - 6)) ||
                     (root_name == "VersioningConfiguration" && got == "GetBucketVersioningResponse");
  if (got != root_name && !alias)
    return std::unexpected(
        XmlFailure{XmlFailure::Kind::Malformed, "expected the element " + std::string(root_name), std::nullopt});
  return root;
}

// The closing step of the parsers that use Fields. One recorded failure discards the whole value,
// so callers never see a result with silently blank fields.
template <class T>
XmlResult<T> finish(Fields& f, T value) {
  if (f.failed()) return std::unexpected(f.take_failure());
  return value;
}

// The element may repeat, once per algorithm, so every occurrence is collected in order; none
// gives an empty list.
std::vector<std::string> algorithms(Fields& f, const pugi::xml_node& n) {
  std::vector<std::string> out;
  each_child(n, "ChecksumAlgorithm", [&](const pugi::xml_node& a) {
    std::string v = element_text(a);
    if (!is_valid_utf8(v))
      f.fail("ChecksumAlgorithm is not valid UTF-8");
    else
      out.push_back(std::move(v));
  });
  return out;
}

// Only the exact value "url" switches decoding on. EncodingType itself is read without decoding,
// so it can be asked for before the switch is set.
bool url_encoding_of(Fields& f, const pugi::xml_node& root) {
  auto enc = f.text(root, "EncodingType");
  return enc && *enc == "url";
}

}  // namespace

namespace s3 {

XmlResult<ListBucketsResult> parse_list_buckets(std::string_view body) {
  pugi::xml_document doc;
  auto root = open_root<ListBucketsResult>(doc, body, "ListAllMyBucketsResult");
  if (!root) return std::unexpected(root.error());
  Fields f("ListAllMyBucketsResult");
  ListBucketsResult r;
  r.owner = f.owner(*root);
  r.continuation_token = f.text(*root, "ContinuationToken");
  // Without a Buckets element the inner lookup is null and the list stays empty, which is a
  // success.
  each_child(child(*root, "Buckets"), "Bucket", [&](const pugi::xml_node& b) {
    // A bucket without a name is of no use to anyone; the others still count.
    if (!child(b, "Name")) return;
    Bucket e;
    e.name = f.required(b, "Name");
    e.creation_date = f.time(b, "CreationDate");
    e.region = f.text(b, "BucketRegion");
    r.buckets.push_back(std::move(e));
  });
  return finish(f, std::move(r));
}

// The answer is the text of the root element itself, so no field collector is needed.
XmlResult<std::string> parse_bucket_location(std::string_view body) {
  pugi::xml_document doc;
  auto root = open_root<std::string>(doc, body, "LocationConstraint");
  if (!root) return std::unexpected(root.error());
  std::string v = element_text(*root);
  if (!is_valid_utf8(v))
    return std::unexpected(XmlFailure{XmlFailure::Kind::Malformed, "LocationConstraint is not valid UTF-8", {}});
  // S3 reports us-east-1 as an empty constraint and may still name eu-west-1 by its old form "EU";
  // both are turned into region names a client can sign with.
  if (v.empty()) return std::string("us-east-1");
  if (v == "EU") return std::string("eu-west-1");
  return v;
}

// A bucket whose versioning was never set up answers with an empty element; this succeeds with
// both fields unset, which keeps it distinct from a "Suspended" status.
XmlResult<BucketVersioning> parse_bucket_versioning(std::string_view body) {
  pugi::xml_document doc;
  auto root = open_root<BucketVersioning>(doc, body, "VersioningConfiguration");
  if (!root) return std::unexpected(root.error());
  Fields f("VersioningConfiguration");
  BucketVersioning v;
  v.status = f.text(*root, "Status");
  v.mfa_delete = f.text(*root, "MfaDelete");
  return finish(f, std::move(v));
}

XmlResult<ListObjectsV2Result> parse_list_objects_v2(std::string_view body) {
  pugi::xml_document doc;
  auto root = open_root<ListObjectsV2Result>(doc, body, "ListBucketResult");
  if (!root) return std::unexpected(root.error());
  // One pass over the root's children (a page holds up to 1000 objects, so looking each
  // field up among them would cost a scan per field): the first element of each field, and
  // every object and common prefix in order.
  enum Top {
    Name,
    Prefix,
    Delimiter,
    MaxKeys,
    KeyCount,
    IsTruncated,
    Token,
    NextToken,
    StartAfter,
    Encoding,
    TopCount
  };
  // The entries must stand in the order of enum Top, because one index serves both: Token is 6,
  // and so is "ContinuationToken". A new field needs a place in both lists, ahead of TopCount.
  static constexpr std::string_view kTop[TopCount] = {
      "Name",       "Prefix",      "Delimiter",         "MaxKeys",
      "KeyCount",   "IsTruncated", "ContinuationToken", "NextContinuationToken",
      "StartAfter", "EncodingType"};
  pugi::xml_node top[TopCount];
  std::vector<pugi::xml_node> contents;
  std::vector<pugi::xml_node> prefixes;
  for (pugi::xml_node c = root->first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = local_name(c);
    if (name == "Contents") {
      contents.push_back(c);
    } else if (name == "CommonPrefixes") {
      prefixes.push_back(c);
    } else {
      for (int i = 0; i < TopCount; ++i)
        if (name == kTop[i]) {
          // The first occurrence wins, as it does with child(), so both ways of reading agree on
          // repeated elements.
          if (!top[i]) top[i] = c;
          break;
        }
    }
  }
  Fields f("ListBucketResult");
  // The encoding is read first whatever its place in the document, since the fields below depend
  // on it. This works because the pass above has only gathered nodes and read no text.
  const auto enc = f.text_of(top[Encoding], *root, "EncodingType");
  f.set_url_encoded(enc && *enc == "url");
  ListObjectsV2Result r;
  r.bucket = f.text_of(top[Name], *root, "Name").value_or("");
  r.prefix = f.text_of(top[Prefix], *root, "Prefix", true).value_or("");
  r.delimiter = f.text_of(top[Delimiter], *root, "Delimiter", true);
  r.max_keys = f.i32_of(top[MaxKeys], *root, "MaxKeys");
  r.key_count = f.i32_of(top[KeyCount], *root, "KeyCount");
  // Only the continuation token decides whether another page follows, so a flag that is
  // neither true nor false does not fail the page.
  r.is_truncated = f.text_of(top[IsTruncated], *root, "IsTruncated") == "true";
  r.continuation_token = f.text_of(top[Token], *root, "ContinuationToken");
  // Tokens are read without decoding. They have to go back to the service unchanged, and a "+" in
  // one would otherwise turn into a space.
  r.next_continuation_token = f.text_of(top[NextToken], *root, "NextContinuationToken");
  r.start_after = f.text_of(top[StartAfter], *root, "StartAfter", true);
  // Rows without a key and common prefixes without a prefix are left out; the rest of the
  // page stands.
  r.contents.reserve(contents.size());
  for (const pugi::xml_node& c : contents) {
    // Each object's children in one pass as well.
    pugi::xml_node key, modified, etag, size, storage_class, algorithm, checksum_type, owner, restore;
    Object o;
    for (pugi::xml_node e = c.first_child(); e; e = e.next_sibling()) {
      if (e.type() != pugi::node_element) continue;
      const std::string_view name = local_name(e);
      // Keeps the first element of a name and ignores repeats; slots that are never filled stay
      // null and read as absent.
      auto first = [&](pugi::xml_node& slot) {
        if (!slot) slot = e;
      };
      if (name == "Key")
        first(key);
      else if (name == "LastModified")
        first(modified);
      else if (name == "ETag")
        first(etag);
      else if (name == "Size")
        first(size);
      else if (name == "StorageClass")
        first(storage_class);
      else if (name == "ChecksumAlgorithm")
        first(algorithm);
      else if (name == "ChecksumType")
        first(checksum_type);
      else if (name == "Owner")
        first(owner);
      else if (name == "RestoreStatus")
        first(restore);
    }
    // The row is dropped before its other fields are read, so a bad size or time in it cannot fail
    // the page. An empty Key element is not null and does not count as missing.
    if (!key) continue;
    o.key = f.required_of(key, c, "Key", true);
    o.last_modified = f.time_of(modified, c, "LastModified");
    o.etag = f.text_of(etag, c, "ETag");
    o.size = f.listed_size_of(size, c, "Size");
    o.storage_class = f.text_of(storage_class, c, "StorageClass");
    // Starts at the first algorithm element found above and goes on through its siblings, so
    // repeated elements are collected without another scan from the beginning. With none present
    // the node is null and the loop does not run.
    for (pugi::xml_node a = algorithm; a; a = a.next_sibling()) {
      if (a.type() != pugi::node_element || local_name(a) != "ChecksumAlgorithm") continue;
      std::string v = element_text(a);
      if (!is_valid_utf8(v))
        f.fail("ChecksumAlgorithm is not valid UTF-8");
      else
        o.checksum_algorithms.push_back(std::move(v));
    }
    o.checksum_type = f.text_of(checksum_type, c, "ChecksumType");
    o.owner = f.owner_of(owner);
    // restore_status stays unset when the element is absent, which differs from a status that says
    // no restore is in progress.
    if (restore) {
      RestoreStatus s;
      s.in_progress = f.boolean(restore, "IsRestoreInProgress");
      s.expiry_date = f.time(restore, "RestoreExpiryDate");
      o.restore_status = s;
    }
    r.contents.push_back(std::move(o));
  }
  r.common_prefixes.reserve(prefixes.size());
  // Common prefixes are key text, so they are decoded under the same switch as the keys.
  for (const pugi::xml_node& p : prefixes)
    if (child(p, "Prefix")) r.common_prefixes.push_back(f.required(p, "Prefix", true));
  return finish(f, std::move(r));
}

XmlResult<ListObjectVersionsResult> parse_list_object_versions(std::string_view body) {
  pugi::xml_document doc;
  auto root = open_root<ListObjectVersionsResult>(doc, body, "ListVersionsResult");
  if (!root) return std::unexpected(root.error());
  Fields f("ListVersionsResult");
  // Has to precede the reads below, as Prefix, Delimiter, the key markers and later the keys are
  // decoded according to it.
  f.set_url_encoded(url_encoding_of(f, *root));
  ListObjectVersionsResult r;
  r.bucket = f.text(*root, "Name").value_or("");
  r.prefix = f.text(*root, "Prefix", true).value_or("");
  r.delimiter = f.text(*root, "Delimiter", true);
  r.max_keys = f.i32(*root, "MaxKeys");
  // Stricter than the object listing: any value other than true or false fails this page.
  r.is_truncated = f.boolean(*root, "IsTruncated");
  r.key_marker = f.text(*root, "KeyMarker", true);
  // Version ids are opaque and read without decoding, while the key markers around them follow the
  // encoding switch.
  r.version_id_marker = f.text(*root, "VersionIdMarker");
  r.next_key_marker = f.text(*root, "NextKeyMarker", true);
  r.next_version_id_marker = f.text(*root, "NextVersionIdMarker");
  for (pugi::xml_node c = root->first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = local_name(c);
    // Versions and delete markers go into one list in document order, told apart by
    // is_delete_marker, so their order relative to each other is preserved.
    if (name == "Version" || name == "DeleteMarker") {
      if (!child(c, "Key")) continue;
      // A row that names no version is left out rather than read as the null version: a
      // plan built from it would act on a version the service never showed.
      std::optional<std::string> version_id = f.text(c, "VersionId");
      // A version id that is present but not valid UTF-8 also ends up here, yet it has already
      // been recorded and fails the whole page.
      if (!version_id || version_id->empty()) continue;
      ObjectVersion v;
      v.is_delete_marker = name == "DeleteMarker";
      v.key = f.required(c, "Key", true);
      v.version_id = std::move(*version_id);
      v.is_latest = f.boolean(c, "IsLatest");
      v.last_modified = f.time(c, "LastModified");
      // Delete markers carry no ETag or size, so for them these become an empty string and 0.
      v.etag = f.text(c, "ETag").value_or("");
      v.size = f.listed_size(c, "Size");
      v.storage_class = f.text(c, "StorageClass");
      v.checksum_algorithms = algorithms(f, c);
      v.checksum_type = f.text(c, "ChecksumType");
      v.owner = f.owner(c);
      r.versions.push_back(std::move(v));
    } else if (name == "CommonPrefixes" && child(c, "Prefix")) {
      r.common_prefixes.push_back(f.required(c, "Prefix", true));
    }
  }
  return finish(f, std::move(r));
}

XmlResult<CreateMultipartUploadResult> parse_create_multipart_upload(std::string_view body) {
  pugi::xml_document doc;
  auto root = open_root<CreateMultipartUploadResult>(doc, body, "InitiateMultipartUploadResult");
  if (!root) return std::unexpected(root.error());
  Fields f("InitiateMultipartUploadResult");
  CreateMultipartUploadResult r;
  r.bucket = f.text(*root, "Bucket").value_or("");
  r.key = f.text(*root, "Key").value_or("");
  r.upload_id = f.required(*root, "UploadId");
  // required() accepts an empty element, but an upload without an id could not be continued. The
  // failed() test leaves a missing or broken id to the message already recorded.
  if (!f.failed() && r.upload_id.empty()) f.fail("InitiateMultipartUploadResult/UploadId is empty");
  return finish(f, std::move(r));
}

XmlResult<ListPartsResult> parse_list_parts(std::string_view body) {
  pugi::xml_document doc;
  auto root = open_root<ListPartsResult>(doc, body, "ListPartsResult");
  if (!root) return std::unexpected(root.error());
  Fields f("ListPartsResult");
  ListPartsResult r;
  r.bucket = f.text(*root, "Bucket").value_or("");
  r.key = f.text(*root, "Key").value_or("");
  r.upload_id = f.text(*root, "UploadId").value_or("");
  r.part_number_marker = f.i32(*root, "PartNumberMarker");
  r.next_part_number_marker = f.i32(*root, "NextPartNumberMarker");
  r.max_parts = f.i32(*root, "MaxParts");
  r.is_truncated = f.boolean(*root, "IsTruncated");
  r.checksum_algorithm = f.text(*root, "ChecksumAlgorithm");
  r.checksum_type = f.text(*root, "ChecksumType");
  each_child(*root, "Part", [&](const pugi::xml_node& p) {
    Part part;
    // i32 returns nothing both for an absent number and for an unreadable one, but records a
    // failure only for the latter. The next line covers the absent case; the 0 never leaves the
    // parser, because either way the document fails.
    part.part_number = f.i32(p, "PartNumber").value_or(0);
    if (!child(p, "PartNumber")) f.fail("ListPartsResult/Part/PartNumber is missing");
    part.last_modified = f.time(p, "LastModified");
    part.etag = f.text(p, "ETag").value_or("");
    // An absent size counts as 0, but unlike in the listings a negative one fails the document.
    part.size = f.u64(p, "Size").value_or(0);
    part.checksums = f.checksums(p);
    r.parts.push_back(std::move(part));
  });
  return finish(f, std::move(r));
}

// S3 can answer this call with status 200 and still send an Error document, because the work may
// fail after the headers have gone out. open_root turns that into an ErrorDocument failure, so the
// status alone must not be taken as success.
XmlResult<CompleteMultipartUploadResult> parse_complete_multipart_upload(std::string_view body) {
  pugi::xml_document doc;
  auto root = open_root<CompleteMultipartUploadResult>(doc, body, "CompleteMultipartUploadResult");
  if (!root) return std::unexpected(root.error());
  Fields f("CompleteMultipartUploadResult");
  CompleteMultipartUploadResult r;
  r.location = f.text(*root, "Location");
  r.bucket = f.text(*root, "Bucket").value_or("");
  r.key = f.text(*root, "Key").value_or("");
  r.etag = f.text(*root, "ETag").value_or("");
  r.checksums = f.checksums(*root);
  return finish(f, std::move(r));
}

namespace {
// Serves whole-object copies and part copies, which differ only in the root name. The ETag is
// required because it is the proof of the copy and is needed later to complete a multipart upload;
// the time and checksums may be absent.
XmlResult<CopyResult> parse_copy(std::string_view body, std::string_view root_name) {
  pugi::xml_document doc;
  auto root = open_root<CopyResult>(doc, body, root_name);
  if (!root) return std::unexpected(root.error());
  Fields f(std::string{root_name});
  CopyResult r;
  r.etag = f.required(*root, "ETag");
  r.last_modified = f.time(*root, "LastModified");
  r.checksums = f.checksums(*root);
  return finish(f, std::move(r));
}
}  // namespace

XmlResult<CopyResult> parse_copy_object(std::string_view body) { return parse_copy(body, "CopyObjectResult"); }
XmlResult<CopyResult> parse_upload_part_copy(std::string_view body) { return parse_copy(body, "CopyPartResult"); }

XmlResult<DeleteObjectsResult> parse_delete_objects(std::string_view body) {
  pugi::xml_document doc;
  auto root = open_root<DeleteObjectsResult>(doc, body, "DeleteResult");
  if (!root) return std::unexpected(root.error());
  Fields f("DeleteResult");
  DeleteObjectsResult r;
  // A Deleted row must name its key, or the whole answer fails, since it could not be matched to a
  // requested object.
  each_child(*root, "Deleted", [&](const pugi::xml_node& d) {
    DeletedObject o;
    o.key = f.required(d, "Key");
    o.version_id = f.text(d, "VersionId");
    o.delete_marker = f.boolean(d, "DeleteMarker");
    o.delete_marker_version_id = f.text(d, "DeleteMarkerVersionId");
    r.deleted.push_back(std::move(o));
  });
  // These Error elements lie below DeleteResult and each concern one object, unlike an Error root,
  // which open_root rejects. The parse therefore succeeds even when deletions failed, and callers
  // have to look at `errors` as well.
  each_child(*root, "Error", [&](const pugi::xml_node& e) {
    DeleteObjectError o;
    o.key = f.text(e, "Key").value_or("");
    o.version_id = f.text(e, "VersionId");
    o.code = f.text(e, "Code").value_or("");
    o.message = f.text(e, "Message").value_or("");
    r.errors.push_back(std::move(o));
  });
  return finish(f, std::move(r));
}

// Nothing is returned for an empty body, malformed XML or another root, so the caller can tell "no
// error document" from an error with blank fields.
std::optional<ErrorBody> parse_error(std::string_view body) {
  pugi::xml_document doc;
  if (body.empty() || !load(doc, body)) return std::nullopt;
  return read_error_root(doc.document_element());
}

// Returns nothing for text that XML 1.0 cannot carry or that is not UTF-8, so a caller can refuse
// a key instead of sending a different one.
std::optional<std::string> xml_escape(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the
    // control-character test below; as unsigned values they pass through.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        // A parser turns a raw carriage return into a line feed, so a key containing one would
        // name another object; as a reference it arrives intact.
        out += "&#13;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\0':
        return std::nullopt;
      default:
        // The other C0 controls only survive as references: raw, a parser refuses them.
        if (c < 0x20) {
          out += "&#" + std::to_string(c) + ";";
          break;
        }
        // U+FFFE and U+FFFF are not XML characters either.
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF))
          return std::nullopt;
        out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// On failure the error is the index of the first object whose key, version id or ETag cannot be
// written, and no partial body is returned. An empty list gives a Delete element without objects.
std::expected<std::string, std::size_t> delete_objects_body(const std::vector<ObjectIdentifier>& objects, bool quiet) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // In quiet mode S3 reports only the deletions that failed, so the `deleted` list of the parsed
  // answer is then empty.
  if (quiet) out += "<Quiet>true</Quiet>";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const auto& o = objects[i];
    auto key = xml_escape(o.key);
    if (!key) return std::unexpected(i);
    out += "<Object><Key>";
    out += *key;
    out += "</Key>";
    if (o.version_id) {
      auto v = xml_escape(*o.version_id);
      if (!v) return std::unexpected(i);
      out += "<VersionId>" + *v + "</VersionId>";
    }
    if (o.etag) {
      auto v = xml_escape(*o.etag);
      if (!v) return std::unexpected(i);
      out += "<ETag>" + *v + "</ETag>";
    }
    out += "</Object>";
  }
  out += "</Delete>";
  return out;
}

// Parts are written in the order given. S3 requires ascending part numbers, so the caller has to
// sort them beforehand.
std::string complete_multipart_upload_body(const std::vector<CompletedPart>& parts) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // Writes one element for a value that is set and nothing for an unset one, so a part lists only
  // the checksums it really has.
  auto add = [&](const char* name, const std::optional<std::string>& v) {
    if (!v) return;
    out += "<";
    out += name;
    out += ">";
    out += xml_escape(*v).value_or("");
    out += "</";
    out += name;
    out += ">";
  };
  for (const auto& p : parts) {
    out += "<Part><PartNumber>" + std::to_string(p.part_number) + "</PartNumber>";
    add("ETag", p.etag);
    add("ChecksumCRC32", p.checksums.crc32);
    add("ChecksumCRC32C", p.checksums.crc32c);
    add("ChecksumCRC64NVME", p.checksums.crc64nvme);
    add("ChecksumSHA256", p.checksums.sha256);
    add("ChecksumSHA1", p.checksums.sha1);
    out += "</Part>";
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

}  // namespace s3

namespace sts {

XmlResult<AssumeRoleResult> parse_assume_role(std::string_view body) {
  pugi::xml_document doc;
  auto root = open_root<AssumeRoleResult>(doc, body, "AssumeRoleResponse");
  if (!root) return std::unexpected(root.error());
  Fields f("AssumeRoleResponse");
  AssumeRoleResult r;
  pugi::xml_node result = child(*root, "AssumeRoleResult");
  // Without this element the parse still succeeds and has_credentials stays as it was, so callers
  // must test it before using the keys. Once the element exists, all three of its secrets are
  // required.
  if (pugi::xml_node c = child(result, "Credentials")) {
    r.has_credentials = true;
    r.access_key_id = f.required(c, "AccessKeyId");
    r.secret_access_key = f.required(c, "SecretAccessKey");
    r.session_token = f.required(c, "SessionToken");
    // An expiration that cannot be represented gives credentials without expiry.
    if (auto e = f.text(c, "Expiration")) r.expiration = parse_iso8601(*e);
  }
  if (pugi::xml_node u = child(result, "AssumedRoleUser")) {
    r.assumed_role_arn = f.text(u, "Arn");
    r.assumed_role_id = f.text(u, "AssumedRoleId");
  }
  return finish(f, std::move(r));
}

XmlResult<CallerIdentity> parse_get_caller_identity(std::string_view body) {
  pugi::xml_document doc;
  auto root = open_root<CallerIdentity>(doc, body, "GetCallerIdentityResponse");
  if (!root) return std::unexpected(root.error());
  Fields f("GetCallerIdentityResponse");
  CallerIdentity r;
  pugi::xml_node result = child(*root, "GetCallerIdentityResult");
  // If the result element is missing, `result` is null, Account counts as missing and the document
  // fails. The ARN and user id fall back to empty strings.
  r.account = f.required(result, "Account");
  r.arn = f.text(result, "Arn").value_or("");
  r.user_id = f.text(result, "UserId").value_or("");
  return finish(f, std::move(r));
}

std::optional<ErrorBody> parse_error(std::string_view body) {
  pugi::xml_document doc;
  if (body.empty() || !load(doc, body)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  pugi::xml_node err;
  // Accepts two shapes: ErrorResponse with an Error inside, and a bare Error root. An
  // ErrorResponse without an Error child leaves `err` null and counts as no error document.
  if (local_name(root) == "ErrorResponse")
    err = child(root, "Error");
  else if (local_name(root) == "Error")
    err = root;
  if (!err) return std::nullopt;
  Fields f("ErrorResponse");
  ErrorBody e;
  e.type = f.text(err, "Type").value_or("");
  e.code = f.text(err, "Code").value_or("");
  e.message = f.text(err, "Message").value_or("");
  // Read from the root, not from `err`: in the wrapped form RequestId stands beside Error, and in
  // the bare form both nodes are the same.
  e.request_id = f.text(root, "RequestId");
  return e;
}

}  // namespace sts
}  // namespace qv::aws
