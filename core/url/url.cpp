// The URL parser's state machine, the serializer and the origin comparison.
#include "core/url/url.hpp"

#include <array>

#include "core/text/utf8.hpp"
#include "core/url/host.hpp"

namespace quarvel::url {
namespace {

// Turns text into a Url by running a state machine over its bytes, writes a Url back as text and
// compares two by origin. parse checks the encoding, cleans the input and gives it to a Parser,
// whose run moves p_ along. A state either consumes the byte or steps p_ back, so that the loop's
// increment shows the same byte to the next state. Text gathers in a local buffer, emptied as each
// part is finished, and references copy parts from the base. The end of input is itself a step,
// read as eof, which at -1 lies outside the byte range 0 to 255.
constexpr int eof = -1;

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
char lower(int c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// The length test comes first, so b[i] is in range for every i. Only ASCII letters fold.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Segments are compared without decoding, so the "%2e" and "%2E" spellings of a dot have to be
// matched as text.
bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignoring_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
  return is_drive_letter(s) && s[1] == ':';
}
// The letter must end there or be followed by a delimiter: "C:/x", "C|" and "C:?q" pass, "C:x"
// does not.
bool starts_with_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || std::string_view("/\\?#").find(s[2]) != std::string_view::npos);
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0]))
    return;
  if (!url.path.empty())
    url.path.pop_back();
}

// The input as the parser reads it: C0 controls and spaces stripped at both ends, tab, LF and CR
// removed everywhere.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
    input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  // Removing these after the trim cannot expose a new space at an end, as both end characters are
  // already above 0x20.
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r')
      out += c;
  }
  return out;
}

// Good for one run, which moves url_ out. It keeps a view and a pointer, so the input text and the
// base must outlive it.
class Parser {
 public:
  Parser(std::string_view in, const Url* base) : in_(in), base_(base) {}

  // The parsed URL, or the reason it does not parse.
  std::expected<Url, std::string_view> run();

 private:
  // The cast to unsigned char keeps bytes from 0x80 up positive; as signed values, 0xFF would read
  // as eof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < in_.size()
               ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
               : eof;
  }
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < in_.size() ? in_.substr(next) : std::string_view();
  }
  std::string_view rest_from_pointer() const {
    const auto here = static_cast<std::size_t>(p_);
    return here < in_.size() ? in_.substr(here) : std::string_view();
  }
  // Depends on url_.scheme, so the answer is meaningful only once a state has set the scheme;
  // before that it is false.
  bool special() const { return is_special_scheme(url_.scheme); }
  // "?" starts the query and "#" the fragment; false for any other c.
  bool begin_query_or_fragment(int c, State& state) {
    if (c == '?') {
      url_.query = "";
      state = State::query;
      return true;
    }
    if (c == '#') {
      url_.fragment = "";
      state = State::fragment;
      return true;
    }
    return false;
  }
  // Needs a base; the relative states that call this are entered only when there is one.
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  std::string_view in_;
  const Url* base_;
  Url url_;
  // Signed, because a step back from the first byte gives -1, which the loop's increment turns
  // into 0.
  std::ptrdiff_t p_ = 0;
};

std::expected<Url, std::string_view> Parser::run() {
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto failure = [](std::string_view why) { return std::unexpected(why); };

  for (p_ = 0;; ++p_) {
    const int c = at(p_);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += lower(c);
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p_;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(c);
        } else if (c == ':') {
          // A moved-from string has an unspecified value, so the clear is what guarantees an empty
          // buffer for the next part.
          url_.scheme = std::move(buffer);
          buffer.clear();
          // Tested before special(), which is true for file as well.
          if (url_.scheme == "file") {
            state = State::file;
          } else if (special() && base_ != nullptr && base_->scheme == url_.scheme) {
            // With an http base, "http:x" is a relative reference; with any other base, or none, x
            // becomes the host.
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (remaining().starts_with('/')) {
            state = State::path_or_authority;
            ++p_;
          } else {
            // The one element made here is what the opaque_path state appends to through path[0].
            url_.opaque_path = true;
            url_.path.emplace_back();
            state = State::opaque_path;
          }
        } else {
          // What looked like a scheme was not one, as in "a/b", so reading starts again at the
          // first byte.
          buffer.clear();
          state = State::no_scheme;
          p_ = -1;
        }
        break;

      case State::no_scheme:
        // An opaque path has no segments to resolve against, so such a base accepts only a
        // fragment: "#f" works against "mailto:x", "y" does not.
        if (base_ == nullptr || (base_->opaque_path && c != '#'))
          return failure("missing scheme");
        if (base_->opaque_path) {
          url_.scheme = base_->scheme;
          url_.opaque_path = true;
          url_.path = base_->path;
          url_.query = base_->query;
          url_.fragment = "";
          state = State::fragment;
        } else {
          state = base_->scheme != "file" ? State::relative : State::file;
          --p_;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state = State::relative;
          --p_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::relative:
        // Set before the test below, since special() looks at it.
        url_.scheme = base_->scheme;
        if (c == '/' || (special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_authority_from_base();
          url_.path = base_->path;
          url_.query = base_->query;
          if (!begin_query_or_fragment(c, state) && c != eof) {
            url_.query.reset();
            shorten_path(url_);
            state = State::path;
            --p_;
          }
        }
        break;

      case State::relative_slash:
        // "//h" brings its own authority, while "/x" keeps the base's and starts a new path.
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority_from_base();
          state = State::path;
          --p_;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining().starts_with('/'))
          ++p_;
        else
          --p_;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p_;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier "@" turns out to belong to the credentials, so it is put back in encoded
          // form: "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen)
            buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer) {
            // Only the first colon divides user name from password; later ones are part of the
            // password. The flag outlives the buffer, so text after a further "@" goes to the
            // password too.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            const std::string encoded =
                percent_encode(std::string_view(&b, 1), EncodeSet::userinfo);
            (password_token_seen ? url_.password : url_.username) += encoded;
          }
          buffer.clear();
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty())
            return failure("host missing");
          // The buffer holds the raw bytes since the last "@", or since the start of the
          // authority. Going back by its size plus one lets the increment land on the first byte
          // of the host.
          p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // A colon inside brackets belongs to the host and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty())
            return failure("host missing");
          auto host = detail::parse_host(buffer, special());
          if (!host)
            return failure("invalid host");
          url_.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // The delimiter is read again by path_start, which needs it to tell a path from a query
          // or fragment.
          --p_;
          if (special() && buffer.empty())
            return failure("host missing");
          auto host = detail::parse_host(buffer, special());
          if (!host)
            return failure("invalid host");
          url_.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[')
            inside_brackets = true;
          if (c == ']')
            inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after every digit, so the sum never passes 655359 and cannot wrap however
              // long the number is. Leading zeros are harmless: "0080" is 80.
              if (port > 65535)
                return failure("port out of range");
            }
            // A scheme without a default gives an empty optional, which equals no number, so its
            // port is kept.
            if (default_port(url_.scheme) == port)
              url_.port.reset();
            else
              url_.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p_;
        } else {
          return failure("invalid port");
        }
        break;

      case State::file:
        // Also reached from no_scheme with a file base, where no scheme has been set yet. The
        // empty host is present rather than absent, so the serializer writes "//".
        url_.scheme = "file";
        url_.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (!begin_query_or_fragment(c, state) && c != eof) {
            url_.query.reset();
            // A reference with its own drive letter replaces the whole base path; otherwise only
            // the last segment goes.
            if (!starts_with_drive_letter(rest_from_pointer()))
              shorten_path(url_);
            else
              url_.path.clear();
            state = State::path;
            --p_;
          }
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_drive_letter(rest_from_pointer()) && !base_->path.empty() &&
                is_normalized_drive_letter(base_->path[0]))
              url_.path.push_back(base_->path[0]);
          }
          state = State::path;
          --p_;
        }
        break;

      case State::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_drive_letter(buffer)) {
            state = State::path;  // the buffer is kept: it becomes the first path segment
          } else if (buffer.empty()) {
            url_.host = "";
            state = State::path_start;
          } else {
            auto host = detail::parse_host(buffer, true);
            if (!host)
              return failure("invalid host");
            url_.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\')
            --p_;
        } else if (!begin_query_or_fragment(c, state) && c != eof) {
          state = State::path;
          if (c != '/')
            --p_;
        }
        break;

      case State::path:
        if (c == eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // A final dot segment leaves an empty one behind, which keeps the trailing slash:
          // "/a/b/.." becomes "/a/". With a slash after it nothing is added, since the next
          // segment follows.
          if (is_double_dot(buffer)) {
            shorten_path(url_);
            if (!slash)
              url_.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url_.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // "C|" becomes "C:" only as the first segment of a file URL; elsewhere it is ordinary
            // text.
            if (url_.scheme == "file" && url_.path.empty() && is_drive_letter(buffer))
              buffer[1] = ':';
            url_.path.push_back(buffer);
          }
          buffer.clear();
          begin_query_or_fragment(c, state);
        } else {
          const char b = static_cast<char>(c);
          buffer += percent_encode(std::string_view(&b, 1), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (!begin_query_or_fragment(c, state) && c != eof) {
          const char b = static_cast<char>(c);
          url_.path[0] += percent_encode(std::string_view(&b, 1), EncodeSet::c0_control);
        }
        break;

      case State::query:
        // Encoded in one go at the end, with a set that depends on whether the scheme is special.
        if (c == '#' || c == eof) {
          *url_.query +=
              percent_encode(buffer, special() ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url_.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        if (c != eof) {
          const char b = static_cast<char>(c);
          *url_.fragment += percent_encode(std::string_view(&b, 1), EncodeSet::fragment);
        }
        break;
    }
    // Tested after the state has run, so a state that steps back at eof keeps the loop going and
    // the next one gets to see eof too.
    if (p_ >= static_cast<std::ptrdiff_t>(in_.size()))
      break;
  }
  return std::move(url_);
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  if (scheme == "ftp")
    return 21;
  return std::nullopt;
}

Result<Url> parse(std::string_view input, const Url* base) {
  if (!text::is_valid_utf8(input))
    return fail(ErrorKind::parse, "invalid URL: not UTF-8");
  // A named local, because the Parser only views it.
  const std::string cleaned = clean_input(input);
  auto url = Parser(cleaned, base).run();
  // The message quotes the input as it was given, not the cleaned text.
  if (!url)
    return fail(ErrorKind::parse, "invalid URL {}: {}", input, url.error());
  return std::move(*url);
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty())
        out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port)
      out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    out += path.empty() ? std::string() : path[0];
  } else {
    // Without a host, an empty first segment would print as "//" and read back as an authority.
    // The "/." prevents that: the segments "" and "x" give "foo:/.//x".
    if (!host && path.size() > 1 && path[0].empty())
      out += "/.";
    for (const auto& segment : path)
      out += "/" + segment;
  }
  if (query)
    out += "?" + *query;
  if (fragment)
    out += "#" + *fragment;
  return out;
}

// Two URLs with neither a port nor a default, such as file ones, compare two empty optionals,
// which are equal. Credentials, path, query and fragment play no part.
bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host &&
         (a.port ? a.port : default_port(a.scheme)) == (b.port ? b.port : default_port(b.scheme));
}

}  // namespace quarvel::url
