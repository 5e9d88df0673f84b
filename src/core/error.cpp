/*
 * Builds error chains and searches them by kind: wrapping puts the cause behind a new message, and
 * the search follows those links. System codes and lists of errors become messages here too.
 */
#include "core/error.hpp"

#include <cstring>

namespace kivo {

Error Error::wrap(std::string_view context, Error cause) {
  Error e;
  e.msg_.reserve(context.size() + 2 + cause.msg_.size());
  // The cause's text is copied before the next statement moves the cause away.
  e.msg_.append(context).append(": ").append(cause.msg_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

Error errnoError(std::string_view context, int err) {
  std::string msg(context);
  msg.append(": ");
  std::size_t at = msg.size();
  msg.append(std::strerror(err));
  // strerror capitalises its texts ("No such file or directory"); error texts here
  // are lower-case.
  if (at < msg.size() && msg[at] >= 'A' && msg[at] <= 'Z') msg[at] = static_cast<char>(msg[at] - 'A' + 'a');
  return Error(std::move(msg));
}

Error joinErrors(const std::vector<Error>& errs) {
  // A lone error comes back whole, with its kind and cause; an empty list gives an error with
  // empty text.
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text.push_back('\n');
    text += e.message();
  }
  return Error(std::move(text));
}

}  // namespace kivo
