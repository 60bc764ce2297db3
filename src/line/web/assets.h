// The counter's page assets, embedded at build time from
// src/line/web/assets/ (cmake/EmbedAssets.cmake): the page frame, the
// counter's stylesheet (after the shared one, web::assets::kBaseCss) and the
// pages' scripts.
#pragma once

#include <string_view>

namespace web::assets {

// layout.html: the frame of every page, with the holes {{title}} (escaped
// text), {{style}}, {{body}} and {{scripts}}.
extern const std::string_view kLayoutHtml;
// line.css: the dashboard's line-screen view, the charts, the live view.
extern const std::string_view kLineCss;
// dashboard.js: polls the status API and fills the dashboard's fields;
// refreshes the day's table and charts when a batch is stored.
extern const std::string_view kDashboardJs;
// batch.js: plays a crossing's moment in the batch page's player.
extern const std::string_view kBatchJs;

}  // namespace web::assets
