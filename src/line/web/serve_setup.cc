// The setup page and its one action: asking the view guard for a new
// reference view.
#include "line/web/server_impl.h"
#include "line/web/setup_page.h"

namespace web {

using namespace server;  // NOLINT: the module's own internal names

void Server::Impl::setupPage(const Request& req, Response& res) {
  const std::shared_ptr<const status::Snapshot> s = board.Latest();
  res.set_content(SetupPage(settings.setupLine, s->width, s->height,
                            static_cast<bool>(settings.requestViewReference),
                            req.get_param_value("reference") == "asked"),
                  kHtml);
}

void Server::Impl::takeReference(const Request& req, Response& res) {
  if (!settings.requestViewReference) {
    replyError(req, res, 404, "the view guard is off");
    return;
  }
  settings.requestViewReference();
  res.set_redirect("/setup?reference=asked", 303);
}

}  // namespace web
