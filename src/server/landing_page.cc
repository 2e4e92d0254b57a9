#include "server/landing_page.h"

namespace reachmeter {

const char kLandingPageCSS[] = R"css(
* {
    margin: 0;
    padding: 0;
    box-sizing: border-box;
}

html, body {
    height: 100%;
}

body {
    font-family: Arial, Helvetica, sans-serif;
    font-size: 18px;
    line-height: 1.6;
    color: #ffffff;
    background: linear-gradient(45deg, #1e3c72, #2a5298, #1e3c72, #2a5298);
    background-size: 400% 400%;
    animation: backgroundShift 20s ease infinite;
    min-height: 100vh;
    display: flex;
    flex-direction: column;
    align-items: center;
    justify-content: center;
    text-align: center;
    padding: 40px 20px;
    overflow-x: hidden;
}

h1 {
    font-size: 4em;
    font-weight: bold;
    letter-spacing: 2px;
    margin-bottom: 40px;
    text-shadow: 0 4px 12px rgba(0, 0, 0, 0.35), 0 0 30px rgba(255, 255, 255, 0.15);
    animation: titleBounce 4s ease-in-out infinite;
}

ul {
    list-style: none;
    display: flex;
    flex-direction: column;
    align-items: center;
    gap: 20px;
    width: 100%;
    max-width: 480px;
    margin-bottom: 40px;
}

li {
    width: 100%;
    animation: floatCard 6s ease-in-out infinite;
}

li:nth-child(2) {
    animation-delay: 1s;
}

li:nth-child(3) {
    animation-delay: 2s;
}

li:nth-child(4) {
    animation-delay: 3s;
}

a {
    display: block;
    width: 100%;
    padding: 18px 28px;
    color: #ffffff;
    text-decoration: none;
    font-size: 1.2em;
    font-weight: bold;
    letter-spacing: 1px;
    background: rgba(255, 255, 255, 0.12);
    border: 1px solid rgba(255, 255, 255, 0.25);
    border-radius: 16px;
    box-shadow: 0 8px 24px rgba(0, 0, 0, 0.2);
    backdrop-filter: blur(8px);
    -webkit-backdrop-filter: blur(8px);
    transition: transform 0.3s ease, box-shadow 0.3s ease, background 0.3s ease;
    animation: linkPulse 3s ease-in-out infinite;
}

a:hover,
a:focus {
    transform: translateY(-6px) scale(1.04);
    background: rgba(255, 255, 255, 0.22);
    box-shadow: 0 14px 32px rgba(0, 0, 0, 0.3);
    outline: none;
}

a:active {
    transform: translateY(-2px) scale(1.01);
}

a:visited {
    color: #ffffff;
}

.version {
    font-size: 0.9em;
    color: #d0d0d0;
    letter-spacing: 1px;
    opacity: 0.85;
    margin-top: 10px;
}

@keyframes backgroundShift {
    0% {
        background-position: 0% 50%;
    }
    50% {
        background-position: 100% 50%;
    }
    100% {
        background-position: 0% 50%;
    }
}

@keyframes titleBounce {
    0%, 100% {
        transform: translateY(0);
    }
    50% {
        transform: translateY(-10px);
    }
}

@keyframes floatCard {
    0%, 100% {
        transform: translateY(0);
    }
    50% {
        transform: translateY(-5px);
    }
}

@keyframes linkPulse {
    0%, 100% {
        box-shadow: 0 8px 24px rgba(0, 0, 0, 0.2), 0 0 0 0 rgba(255, 255, 255, 0.2);
    }
    50% {
        box-shadow: 0 8px 24px rgba(0, 0, 0, 0.2), 0 0 0 8px rgba(255, 255, 255, 0);
    }
}

@media (max-width: 768px) {
    body {
        font-size: 16px;
        padding: 30px 16px;
    }

    h1 {
        font-size: 2.6em;
        margin-bottom: 30px;
    }

    ul {
        max-width: 90%;
        gap: 16px;
    }

    a {
        padding: 14px 20px;
        font-size: 1.05em;
        border-radius: 12px;
    }

    .version {
        font-size: 0.8em;
    }
}

@media (max-width: 480px) {
    h1 {
        font-size: 2em;
    }

    a {
        padding: 12px 16px;
        font-size: 1em;
    }
}

@media (prefers-reduced-motion: reduce) {
    body,
    h1,
    li,
    a {
        animation: none;
    }

    a {
        transition: none;
    }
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
