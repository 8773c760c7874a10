#include "app/entry/QuitSessionEnd.h"

namespace Quorvane::Entry {

void QuitSessionEnd::End(Shell::BridgeHandler* shell, std::function<void()> then) {
  if (!shell || session_.Connection().Get().kind == Shell::ConnectionKind::disconnected)
    return then();
  then_ = std::move(then);
  // Subscribed after the shell, so the shell hears of the end first and logs it before the
  // farewell.
  watch_ = session_.Connection().Subscribe([this](const Shell::ConnectionState& state) {
    if (state.kind == Shell::ConnectionKind::disconnected)
      Finish();
  });
  deadline_ = main_.PostAfter(kGrace, [this] { Finish(); });
  shell->Handle("session.disconnect", Shell::Json::array(), [](Shell::BridgeResult) {});
}

void QuitSessionEnd::Finish() {
  watch_.Cancel();
  deadline_.Cancel();
  if (auto then = std::exchange(then_, nullptr))
    then();
}

} // namespace Quorvane::Entry
