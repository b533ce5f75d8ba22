/*
 * Builds the request for one page of unfinished multipart uploads and reads the XML answer into
 * entries. Nothing is kept between calls: to go on after a truncated page, the caller feeds the
 * result's next_key_marker and next_upload_id_marker into the next request. One unusable entry
 * rejects the whole page.
 */
#include "platform/aws/multipart_uploads.hpp"

#include <pugixml.hpp>

#include "platform/aws/utf8.hpp"

namespace qv::aws::s3 {

OperationRequest list_multipart_uploads(const ListMultipartUploadsInput& in) {
  OperationRequest r;
  r.name = "ListMultipartUploads";
  r.method = "GET";
  r.bucket = in.bucket;
  r.query.emplace_back("uploads", "");
  if (in.prefix) r.query.emplace_back("prefix", *in.prefix);
  if (in.key_marker) r.query.emplace_back("key-marker", *in.key_marker);
  if (in.upload_id_marker) r.query.emplace_back("upload-id-marker", *in.upload_id_marker);
  return r;
}

namespace {

XmlFailure malformed(std::string detail) {
  return XmlFailure{XmlFailure::Kind::Malformed, std::move(detail), std::nullopt};
}

// nullopt means the element is absent; an element that is present but empty gives "".
std::optional<std::string> text_of(const pugi::xml_node& parent, const char* name) {
  const pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return std::string(n.text().get());
}

Owner owner_of(const pugi::xml_node& parent, const char* name) {
  Owner o;
  const pugi::xml_node n = parent.child(name);
  if (!n) return o;
  // Bad UTF-8 here only leaves the field at its default, whereas in a key or upload id it fails
  // the page.
  if (auto id = text_of(n, "ID"); id && is_valid_utf8(*id)) o.id = std::move(*id);
  if (auto shown = text_of(n, "DisplayName"); shown && is_valid_utf8(*shown)) o.display_name = std::move(*shown);
  return o;
}

}  // namespace

XmlResult<ListMultipartUploadsResult> parse_list_multipart_uploads(std::string_view body) {
  pugi::xml_document doc;
  // Clearing parse_eol keeps a raw carriage return in a key; the default would turn it into a
  // newline and so name a different object. pugixml does not validate UTF-8, hence the checks
  // below.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_eol, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(malformed("ListMultipartUploadsResult is not XML"));
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "ListMultipartUploadsResult") {
    return std::unexpected(malformed("the answer is not a ListMultipartUploadsResult"));
  }
  ListMultipartUploadsResult r;
  // Only the exact text "true" counts; a missing element reads as not truncated.
  r.is_truncated = text_of(root, "IsTruncated").value_or("") == "true";
  r.next_key_marker = text_of(root, "NextKeyMarker");
  r.next_upload_id_marker = text_of(root, "NextUploadIdMarker");
  for (pugi::xml_node u = root.child("Upload"); u; u = u.next_sibling("Upload")) {
    MultipartUploadEntry e;
    auto key = text_of(u, "Key");
    auto id = text_of(u, "UploadId");
    // An empty Key element passes, but an empty UploadId does not.
    if (!key || !id || id->empty())
      return std::unexpected(malformed("ListMultipartUploadsResult/Upload is incomplete"));
    if (!is_valid_utf8(*key) || !is_valid_utf8(*id)) {
      return std::unexpected(malformed("ListMultipartUploadsResult/Upload is not valid UTF-8"));
    }
    e.key = std::move(*key);
    e.upload_id = std::move(*id);
    if (auto at = text_of(u, "Initiated")) e.initiated = parse_iso8601(*at);
    e.initiator = owner_of(u, "Initiator");
    e.owner = owner_of(u, "Owner");
    r.uploads.push_back(std::move(e));
  }
  return r;
}

}  // namespace qv::aws::s3
