/*
 * Builds the setup page's HTML as one string and keeps nothing between calls. SetupPage gets the
 * line's place from StartingFraction, writes it with the frame size into data attributes, then
 * appends the direction buttons, an empty settings block and the view guard's card before Layout
 * wraps it all. The settings reach the HTML only as numbers or as the outcome of a test, so none
 * of their text needs escaping.
 */
#include "line/web/setup_page.h"

#include <algorithm>
#include <cmath>

#include "line/web/assets.h"
#include "line/web/pages.h"
#include "shared/common/strfmt.h"
#include "shared/web_edges/escape.h"

namespace web {
namespace {

using common::Sprintf;

// A button is checked only when current equals its value exactly; with any other text the markup
// leaves all three unchecked.
std::string directionChoice(const std::string& current) {
  struct Choice {
    const char* value;
    const char* label;
  };
  std::string html = "<fieldset class=\"setup-direction\"><legend>Counted direction</legend>";
  for (const Choice& c : {Choice{"rtl", "right to left"}, Choice{"ltr", "left to right"},
                          Choice{"both", "both ways"}}) {
    html += Sprintf(
        "<label><input type=\"radio\" name=\"direction\" value=\"%s\"%s> %s (<code>%s</code>)"
        "</label>",
        c.value, current == c.value ? " checked" : "", c.label, c.value);
  }
  return html + "</fieldset>";
}

std::string referenceCard(bool guard, bool referenceAsked) {
  // With the guard off, referenceAsked has no effect and no form is offered.
  if (!guard) {
    return "<div class=\"card\"><h2>View guard</h2><p>The view guard is off "
           "(<code>VIEW_GUARD=false</code>).</p></div>";
  }
  return std::string("<div class=\"card\"><h2>View guard</h2>") + "<p id=\"view-state\">…</p>" +
         (referenceAsked ? "<p class=\"ok\" id=\"reference-asked\">A new reference view is being "
                           "taken from the next five seconds of the camera.</p>"
                         : "") +
         "<p>Once the camera sits where it stays, take the view as it is now as the reference: "
         "the guard compares the live view with it and warns when the camera is moved, the lens "
         "gets dirty, the light changes or something covers the view.</p>"
         "<form method=\"post\" action=\"/setup/reference\"><button type=\"submit\" "
         "id=\"take-reference\">Take a new reference view</button></form></div>";
}

}  // namespace

double StartingFraction(const SetupLine& line, int64_t width) {
  double frac = line.lineXFrac;
  if (line.lineX && width > 0) {
    // Pixel 320 in a frame 1280 wide gives 0.25; without the casts the whole-number division would
    // give 0.
    frac = static_cast<double>(*line.lineX) / static_cast<double>(width);
  }
  // clamp alone would let NaN through, since comparisons with it are false. Infinity also ends at
  // 0.5, while a finite 1.7 becomes 1 and a negative pixel 0.
  return std::isfinite(frac) ? std::clamp(frac, 0.0, 1.0) : 0.5;
}

std::string SetupPage(const SetupLine& line, int64_t width, int64_t height, bool guard,
                      bool referenceAsked) {
  // Takes width itself, not the assumed w below: with LINE_X at 320 and no frame yet, dividing by
  // 1280 would draw the line at a guessed 0.25 instead of at LINE_X_FRAC.
  const double x = StartingFraction(line, width);
  // Before the first frame the size is not known: a 16:9 picture until then.
  const int64_t w = width > 0 ? width : 1280;
  const int64_t h = height > 0 ? height : 720;
  std::string body = "<div class=\"card setup\"><h2>Counting line</h2>";
  body +=
      "<p class=\"note\" id=\"setup-note\">This page changes no setting: put the lines below "
      "into the line's settings file (<code>/etc/default/korvel-counter</code>, or "
      "<code>/etc/korvel-counter/&lt;camera&gt;.env</code> for one of several cameras) and "
      "restart the service.</p>";
  // Both ends get the same x, so the line starts vertical, from y 0 to y 1.
  body += Sprintf(
      "<div class=\"setup-stage\" id=\"setup-stage\" data-x0=\"%.4f\" data-y0=\"0\" "
      "data-x1=\"%.4f\" data-y1=\"1\" data-width=\"%lld\" data-height=\"%lld\" "
      "data-line-x-set=\"%s\" style=\"aspect-ratio:%lld/%lld\">",
      x, x, static_cast<long long>(w), static_cast<long long>(h), line.lineX ? "true" : "false",
      static_cast<long long>(w), static_cast<long long>(h));
  body +=
      "<img id=\"setup-picture\" alt=\"the camera's live picture\">"
      "<svg id=\"setup-overlay\" role=\"img\" aria-label=\"the counting line\"></svg></div>";
  body +=
      "<p class=\"dim\">Drag the line sideways to move it, or drag one of its ends to slant "
      "it. The arrow shows the direction in which chickens are counted.</p>";
  body += directionChoice(line.crossDirection);
  body +=
      "<h2>Settings lines</h2><pre id=\"setup-settings\"></pre>"
      "<p><button type=\"button\" id=\"setup-copy\">Copy</button> "
      "<span id=\"setup-copied\" class=\"dim\"></span></p>"
      "<p class=\"dim\" id=\"setup-line-x-note\" hidden><code>LINE_X</code> is set and wins over "
      "<code>LINE_X_FRAC</code>: take it out of the settings file.</p></div>";
  body += referenceCard(guard, referenceAsked);
  // An inline script runs as soon as it is parsed, so it follows the elements whose ids it may
  // look up.
  body += "<script>\n" + std::string(assets::kSetupJs) + "</script>";
  return Layout("Setup", body);
}

}  // namespace web
