// The plant page's assets, embedded at build time from
// src/plant/plantweb/assets/ (cmake/EmbedAssets.cmake): the page frame and
// the plant's stylesheet (after the shared one, web::assets::kBaseCss).
#pragma once

#include <string_view>

namespace plantweb::assets {

// layout.html: the frame of every page, with the holes {{refresh}} (the
// day page's reload), {{title}} (escaped text), {{style}} and {{body}}.
extern const std::string_view kLayoutHtml;
// plant.css: the lines' cards, badges, the scrolling tables and the form.
extern const std::string_view kPlantCss;

}  // namespace plantweb::assets
