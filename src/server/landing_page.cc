/*
 * Builds a small HTML page as one string and serves it from memory. NewLandingPage joins the
 * stylesheet, name, links and version into a LandingPageHandler, and ServeHTTP then answers the
 * root path with that string and other paths with a 404. As rendering happens once, changed inputs
 * need another NewLandingPage call and its new handler. ServeHTTP only reads the stored page, so
 * requests on several threads can share one handler without a lock.
 */
#include "server/landing_page.h"

namespace reachmeter {

// The selectors match the tags and the version class that NewLandingPage writes, so the two must
// change together. Among equally specific rules the later one wins: at 400px wide both
// narrow-screen blocks apply, and h1 takes 2em from the second, which at the first one's 16px body
// size makes 32px, against 72px (4em of 18px) at 1000px. The reduced-motion block must therefore
// stay after the animations it turns off. The dark block repeats background-size because the
// background shorthand resets it.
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

::selection {
    background: rgba(255, 255, 255, 0.3);
    color: #ffffff;
}

body::before {
    content: "";
    position: fixed;
    top: 0;
    left: 0;
    right: 0;
    bottom: 0;
    background: radial-gradient(circle at 20% 20%, rgba(255, 255, 255, 0.08), transparent 60%),
                radial-gradient(circle at 80% 80%, rgba(255, 255, 255, 0.06), transparent 55%);
    pointer-events: none;
    z-index: -1;
}

h1::after {
    content: "";
    display: block;
    width: 80px;
    height: 4px;
    margin: 18px auto 0;
    border-radius: 2px;
    background: rgba(255, 255, 255, 0.6);
    box-shadow: 0 0 12px rgba(255, 255, 255, 0.4);
}

p {
    margin: 0 auto;
    max-width: 640px;
}

a::after {
    content: " \2192";
    display: inline-block;
    margin-left: 6px;
    opacity: 0.7;
    transition: transform 0.3s ease, opacity 0.3s ease;
}

a:hover::after,
a:focus::after {
    transform: translateX(4px);
    opacity: 1;
}

a:focus-visible {
    outline: 2px solid rgba(255, 255, 255, 0.8);
    outline-offset: 4px;
}

.version::before {
    content: "";
    display: inline-block;
    width: 8px;
    height: 8px;
    margin-right: 8px;
    border-radius: 50%;
    background: #7CFC9A;
    box-shadow: 0 0 8px rgba(124, 252, 154, 0.8);
    vertical-align: middle;
    animation: statusBlink 2.5s ease-in-out infinite;
}

@keyframes statusBlink {
    0%, 100% {
        opacity: 1;
    }
    50% {
        opacity: 0.35;
    }
}

@media (min-width: 1400px) {
    body {
        font-size: 20px;
    }

    ul {
        max-width: 560px;
    }
}

@media (prefers-color-scheme: dark) {
    body {
        background: linear-gradient(45deg, #13264a, #1d3b70, #13264a, #1d3b70);
        background-size: 400% 400%;
    }
}

@media print {
    body {
        background: #ffffff;
        color: #000000;
        animation: none;
    }

    a {
        color: #000000;
        background: none;
        box-shadow: none;
        border: 1px solid #000000;
    }

    .version {
        color: #333333;
    }
}

@media (prefers-reduced-motion: reduce) {
    body,
    h1,
    li,
    a,
    .version::before {
        animation: none;
    }

    a {
        transition: none;
    }
}
)css";

// An empty CSS selects kLandingPageCSS, while an empty name, version or link list is rendered as
// it stands, the last as a ul without items. No path here returns an error, so the Result holds a
// handler whenever the function returns.
Result<LandingPageHandler> NewLandingPage(std::string CSS, std::string Name,
                                          std::vector<LandingPageLinks> Links,
                                          std::string Version) {
  // The initialisers follow the field order of LandingPageConfig. CSS, Name and Version are all
  // strings, so swapping two of those fields there would still compile and put the wrong text in
  // each place. Below this line read c, as the parameters have been moved from.
  LandingPageConfig c{CSS.empty() ? std::string(kLandingPageCSS) : std::move(CSS),
                      std::move(Name), std::move(Links), std::move(Version)};
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n";
  page += "    <meta charset=\"UTF-8\">\n";
  page += "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  page += "    <link rel=\"icon\" href=\"/favicon.ico\" type=\"image/x-icon\">\n";
  page += "    <title>" + c.Name + "</title>\n";
  // The styles are inlined, so the page needs no second request for them; ServeHTTP would answer
  // one with a 404.
  page += "    <style>" + c.CSS + "</style>\n";
  page += "</head>\n<body>\n";
  page += "    <h1>" + c.Name + "</h1>\n";
  page += "    <ul>\n";
  // Links keep the order of the vector, and the built-in stylesheet's nth-child delays follow it:
  // the second to fourth items start 1s, 2s and 3s late, the others at once.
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
  // RequestPath drops the query, so "/?a=1" still gets the page while "/index.html" gets the 404.
  // A target that cannot be decoded yields an empty path and so a 404 too. The request method is
  // not looked at.
  if (RequestPath(req) != "/") {
    PlainError(w, "404 page not found", 404);
    return;
  }
  w.Header().set(http::field::content_type, "text/html; charset=UTF-8");
  w.WriteHeader(200);
  // Write appends a copy, which leaves landingPage whole for the next request.
  w.Write(landingPage);
}

}  // namespace reachmeter
