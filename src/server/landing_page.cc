#include "server/landing_page.h"

namespace reachmeter {

const char kLandingPageCSS[] = R"css(
body {
    margin: 0;
    min-height: 100vh;
    display: flex;
    flex-direction: column;
    align-items: center;
    justify-content: center;
    font: 18px Arial, Helvetica, sans-serif;
    color: #ffffff;
    background: linear-gradient(45deg, #1e3c72, #2a5298);
}
h1 { font-size: 4em; text-shadow: 0 4px 12px rgba(0, 0, 0, 0.35); }
ul { list-style: none; padding: 0; width: 100%; max-width: 480px; }
li { margin: 20px 0; }
a {
    display: block;
    padding: 18px 28px;
    color: #ffffff;
    font-weight: bold;
    text-decoration: none;
    background: rgba(255, 255, 255, 0.12);
    border: 1px solid rgba(255, 255, 255, 0.25);
    border-radius: 16px;
    transition: transform 0.3s ease;
}
a:hover, a:focus { transform: translateY(-4px) scale(1.03); background: rgba(255, 255, 255, 0.22); }
.version { color: #d0d0d0; font-size: 0.9em; }
@media (max-width: 768px) {
    h1 { font-size: 2.6em; }
    ul { max-width: 90%; }
}
)css";

Result<LandingPageHandler> NewLandingPage(std::string CSS, std::string Name,
                                          std::vector<LandingPageLinks> Links,
                                          std::string Version) {
  LandingPageConfig c{CSS.empty() ? std::string(kLandingPageCSS) : std::move(CSS),
                      std::move(Name), std::move(Links), std::move(Version)};
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n";
  page += "    <meta charset=\"UTF-8\">\n";
  page += "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  page += "    <link rel=\"icon\" href=\"/favicon.ico\" type=\"image/x-icon\">\n";
  page += "    <title>" + c.Name + "</title>\n";
  page += "    <style>" + c.CSS + "</style>\n";
  page += "</head>\n<body>\n";
  page += "    <h1>" + c.Name + "</h1>\n";
  page += "    <ul>\n";
  for (const auto& link : c.Links) {
    page += "        <li><a href=\"" + link.Address + "\">" + link.Text + "</a></li>\n";
  }
  page += "    </ul>\n";
  page += "    <p class=\"version\">Version: " + c.Version + "</p>\n";
  page += "</body>\n</html>\n";
  LandingPageHandler h;
  h.landingPage = std::move(page);
  return h;
}

void LandingPageHandler::ServeHTTP(ResponseWriter& w, const HttpRequest& req) const {
  if (RequestPath(req) != "/") {
    PlainError(w, "404 page not found", 404);
    return;
  }
  w.Header().set(http::field::content_type, "text/html; charset=UTF-8");
  w.WriteHeader(200);
  w.Write(landingPage);
}

}  // namespace reachmeter
