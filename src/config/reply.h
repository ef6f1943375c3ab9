// config::Reply: what one CONFIG setter answers.
//
// Setters answer OK or an error text exactly as the client sees it, minus the
// RESP framing ("ERR CONFIG SET failed ..." without the leading "-" and the
// line end). The CONFIG front end writes it with the RESP writers, which also
// count the error under its code word; this module never builds RESP bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::config {

class Reply {
 public:
  static Reply ok() { return Reply(); }
  static Reply error(std::string text) {
    Reply r;
    r.error_ = true;
    r.text_ = std::move(text);
    return r;
  }

  bool is_ok() const { return !error_; }
  bool is_error() const { return error_; }
  // The error text; empty for OK.
  const std::string& text() const { return text_; }

  friend bool operator==(const Reply&, const Reply&) = default;

 private:
  Reply() = default;
  bool error_ = false;
  std::string text_;
};

// A setter that does not know the name answers nothing.
using MaybeReply = std::optional<Reply>;

// The setter of run-time-only settings and remembered names, which the
// configuration file reader hands the names it does not know itself. The
// CONFIG family owns it and registers it (commands/server/config_backend.h)
// before main; until then every such name is unknown.
using RunTimeSetter = MaybeReply (*)(std::string_view name, std::string_view value);
void register_run_time_setter(RunTimeSetter setter) noexcept;
MaybeReply set_at_run_time(std::string_view name, std::string_view value);

}  // namespace velmor::config
