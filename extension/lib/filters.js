// SPDX-License-Identifier: MIT
// Which downloads the extension leaves to the browser without asking anyone.

// The host part of a pattern or URL the user typed: "https://a.b:8080/x" and "a.b" both give "a.b".
function hostOf(text) {
    let rest = String(text).trim().toLowerCase();
    const scheme = rest.indexOf('://');
    if (scheme >= 0) {
        rest = rest.slice(scheme + 3);
    }
    rest = rest.split(/[/#]/, 1)[0];  // "?" is a wildcard here
    rest = rest.replace(/^[^@]*@/, '');
    if (!rest.startsWith('[')) {
        rest = rest.replace(/:\d*$/, '');
    }
    return rest.replace(/\.$/, '');
}

export function hostname(url) {
    try {
        return new URL(url).hostname.toLowerCase().replace(/^\[|\]$/g, '');
    } catch (_) {
        return '';
    }
}

// "example.com" matches it and its subdomains; "*" and "?" are wildcards over the whole host.
export function hostMatches(pattern, host) {
    const wanted = hostOf(pattern).replace(/^\[|\]$/g, '');
    if (!wanted || !host) {
        return false;
    }
    if (!/[*?]/.test(wanted)) {
        return host === wanted || host.endsWith('.' + wanted);
    }
    const source = wanted.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
    return new RegExp(`^${source}$`).test(host);
}

// Excluded when a pattern matches the site of the page the user was on or the download's host.
export function siteExcluded(patterns, {pageUrl, url}) {
    const hosts = [hostname(pageUrl), hostname(url)].filter(Boolean);
    return patterns.some((pattern) => hosts.some((host) => hostMatches(pattern, host)));
}

export function extensionOf(filename) {
    const base = String(filename || '').split(/[/\\]/).pop();
    const dot = base.lastIndexOf('.');
    return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
}

// An entry is a file extension ("zip", ".zip") or a media type, with "*" for its subtype ("video/*").
function typeMatches(entry, {extension, mimeType}) {
    if (entry.includes('/')) {
        const type = String(mimeType || '').toLowerCase().split(';', 1)[0].trim();
        return entry.endsWith('/*') ? type.startsWith(entry.slice(0, -1)) : type === entry;
    }
    return extension !== '' && extension === entry.replace(/^\*?\./, '');
}

export function typeAllowed({allowTypes, denyTypes}, {filename, mimeType}) {
    const file = {extension: extensionOf(filename), mimeType};
    if (denyTypes.some((entry) => typeMatches(entry, file))) {
        return false;
    }
    return allowTypes.length === 0 || allowTypes.some((entry) => typeMatches(entry, file));
}

const SKIPPED_SCHEMES = new Set(['blob:', 'data:', 'file:', 'about:', 'javascript:', 'filesystem:',
                                 'chrome:', 'chrome-extension:', 'moz-extension:', 'edge:']);

export function schemeSkipped(url) {
    try {
        const {protocol} = new URL(url);
        return SKIPPED_SCHEMES.has(protocol) || !['http:', 'https:', 'ftp:'].includes(protocol);
    } catch (_) {
        return true;
    }
}

// A fresh download reaches the extension within moments of its start; an older one is the
// browser restoring its session, or resuming what it had before.
export const RESTORED_AFTER_MS = 15000;

// Why a download goes to the browser untouched, or null when it is to be offered to Nesk. The
// order is the order a user would ask in: is it on, is it mine to take at all, did they say no.
export function skipReason(settings, candidate, now = Date.now()) {
    if (!settings.enabled) {
        return 'disabled';
    }
    if (candidate.byExtension) {
        return 'own';
    }
    if (schemeSkipped(candidate.url)) {
        return 'scheme';
    }
    if (candidate.method && candidate.method.toUpperCase() !== 'GET') {
        return 'post';
    }
    if (candidate.state && candidate.state !== 'in_progress') {
        return 'restored';
    }
    if (Number.isFinite(candidate.startTime) && now - candidate.startTime > RESTORED_AFTER_MS) {
        return 'restored';
    }
    if (candidate.bypass) {
        return 'bypass';
    }
    if (siteExcluded(settings.excludedSites, candidate)) {
        return 'site';
    }
    if (!typeAllowed(settings, candidate)) {
        return 'type';
    }
    if (settings.minSizeBytes > 0 && candidate.fileSize > 0 && candidate.fileSize < settings.minSizeBytes) {
        return 'size';
    }
    return null;
}
