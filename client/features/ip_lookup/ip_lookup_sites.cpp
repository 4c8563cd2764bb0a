/*
 * Supplies what a lookup needs to know about the IP-information sites: their hosts and source
 * labels, the hosts a tunnel may reach, and the JavaScript that reads a verdict from a loaded
 * page. pageScript() fills one script template for the given site, and the script returns its
 * findings as JSON text. The template branches between two page layouts, and the order of
 * ipInfoSites() decides which site gets which branch. The lists are function-local statics, built
 * on first use and handed out by reference.
 */
#include "client/features/ip_lookup/ip_lookup_sites.h"

using namespace Qt::StringLiterals;

namespace vesk::ip_lookup {

const std::array<IPInfoSite, 2> &ipInfoSites()
{
    static const std::array<IPInfoSite, 2> sites { IPInfoSite { u"ping0.cc"_s, u"ping0"_s },
        IPInfoSite { u"ippure.com"_s, u"ippure"_s } };
    return sites;
}

// Hosts are compared whole against a lower-cased name, so an entry covers no subdomain and one
// with a capital letter would never match.
const QStringList &allowedTunnelHosts()
{
    // The sites, one IP-echo service by its IPv4-only, IPv6-only and dual-stack names, and two more
    // echo services the pages ask.
    static const QStringList hosts { u"ping0.cc"_s, u"ippure.com"_s, u"api4.ipify.org"_s, u"api6.ipify.org"_s,
        u"api64.ipify.org"_s, u"ipinfo.io"_s, u"ifconfig.me"_s };
    return hosts;
}

namespace {

// %1: the site's host as a JS string literal; %2: true for the first site's layout.
const char16_t kScript[] = uR"JS((() => {
  const site = %1;
  const firstLayout = %2;
  if ((location.hostname || '').toLowerCase() !== site) return JSON.stringify(null);
  const html = (document.documentElement ? document.documentElement.outerHTML : '').toLowerCase();
  const markers = ['cf-turnstile', 'captcha-element', 'challenge-platform', 'challenges.cloudflare.com',
    '人机验证', 'verify you are human', 'just a moment'];
  if (markers.some(m => html.includes(m))) return JSON.stringify({challenge: true});
  const text = el => (el && el.textContent ? el.textContent : '').trim();
  const distinct = list => [...new Set(list)];
  if (firstLayout) {
    const ips = [];
    document.querySelectorAll('h1').forEach(h => {
      const t = text(h);
      if (/^[0-9a-f:.]+$/i.test(t)) ips.push(t);
    });
    const canonical = document.querySelector('link[rel="canonical"]');
    if (canonical) {
      try {
        const url = new URL(canonical.getAttribute('href') || '', location.href);
        if (url.hostname.toLowerCase() === site && url.pathname.startsWith('/ip/'))
          ips.push(decodeURIComponent(url.pathname.slice(4)));
      } catch (e) {}
    }
    const types = [...document.querySelectorAll('.line-iptype .label')].map(text);
    const scores = [...document.querySelectorAll('.line-risk .riskcurrent .value')].map(text);
    const ip = distinct(ips), type = distinct(types), score = distinct(scores);
    if (ip.length !== 1 || type.length !== 1 || score.length !== 1) return JSON.stringify(null);
    return JSON.stringify({ip: ip[0], type: type[0], score: score[0]});
  }
  const keys = [...document.querySelectorAll('.info-key')];
  const beside = (label, selector) => {
    const found = keys.filter(k => text(k) === label);
    if (found.length !== 1 || !found[0].parentElement) return null;
    const values = found[0].parentElement.querySelectorAll(selector);
    return values.length === 1 ? text(values[0]) : null;
  };
  const ip = beside('IP', '.info-value');
  const type = beside('IP属性', '.ip-attr');
  const score = beside('IPPure系数', '.colormap-indicator-value');
  if (ip === null || type === null || score === null) return JSON.stringify(null);
  return JSON.stringify({ip, type, score});
})())JS";

} // namespace

QString pageScript(const IPInfoSite &site)
{
    // The host is ours, but quote it as JSON would anyway.
    QString literal = site.host;
    // Backslashes go first: the quote step adds backslashes of its own, and in the reverse order
    // a'b would become a\\'b, whose quote ends the literal early.
    literal.replace(u"\\"_s, u"\\\\"_s).replace(u"'"_s, u"\\'"_s);
    // The first site in ipInfoSites() gets the h1 and risk-line selectors, so swapping the entries
    // there would pair each page with the other site's layout.
    const bool first = site.source == ipInfoSites().front().source;
    // Both placeholders are filled in one call, so a %2 inside the host would not be replaced in
    // turn.
    return QString::fromUtf16(kScript).arg(u"'"_s + literal + u"'"_s, first ? u"true"_s : u"false"_s);
}

} // namespace vesk::ip_lookup
