// SPDX-License-Identifier: MIT
// What a download needs to be fetched again by Nesk as the browser would: the referer, the
// cookies of the tab's own store, the browser's file name, the type, the user agent, the size.

function isWebUrl(text) {
    try {
        return ['http:', 'https:'].includes(new URL(text).protocol);
    } catch (_) {
        return false;
    }
}

// The first web page among the candidates, without its fragment; never an extension page,
// about:blank, a data: or blob: URL, which a server would not accept as a referer.
export function cleanReferer(...candidates) {
    for (const candidate of candidates) {
        if (typeof candidate === 'string' && isWebUrl(candidate)) {
            const url = new URL(candidate);
            url.hash = '';
            url.username = '';
            url.password = '';
            return url.href;
        }
    }
    return '';
}

// A Cookie header from the cookies API's answer; the same cookie found twice (partitioned and
// not, or from two lookups) is sent once, the more specific path first, as a browser orders them.
export function cookieHeader(cookies) {
    const seen = new Set();
    const kept = [];
    for (const cookie of [...(cookies || [])].sort((a, b) => (b.path || '').length - (a.path || '').length)) {
        if (!cookie || typeof cookie.name !== 'string') {
            continue;
        }
        const key = `${cookie.name}\u0000${cookie.domain}\u0000${cookie.path}`;
        if (!seen.has(key)) {
            seen.add(key);
            kept.push(cookie.name === '' ? cookie.value : `${cookie.name}=${cookie.value}`);
        }
    }
    return kept.join('; ');
}

export function baseName(path) {
    return String(path || '').split(/[/\\]/).filter(Boolean).pop() || '';
}

function decodeExtended(value) {
    const match = /^([\w!#$%&+^`{}~-]+)'[^']*'(.*)$/.exec(value);
    if (!match) {
        return null;
    }
    const bytes = match[2].replace(/%([0-9a-fA-F]{2})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)));
    const charset = match[1].toLowerCase();
    try {
        const raw = Uint8Array.from(bytes, (c) => c.charCodeAt(0));
        return new TextDecoder(charset === 'iso-8859-1' ? 'latin1' : 'utf-8', {fatal: true}).decode(raw);
    } catch (_) {
        return null;
    }
}

// The file name a server gave in Content-Disposition: filename* (RFC 5987) before filename.
export function filenameFromContentDisposition(header) {
    if (typeof header !== 'string') {
        return '';
    }
    const parameters = {};
    const pattern = /;\s*([^=;\s]+)\s*=\s*("((?:[^"\\]|\\.)*)"|[^;]*)/g;
    for (let match; (match = pattern.exec(header));) {
        const name = match[1].toLowerCase();
        if (!(name in parameters)) {
            parameters[name] = match[3] !== undefined ? match[3].replace(/\\(.)/g, '$1') : match[2].trim();
        }
    }
    const extended = parameters['filename*'] !== undefined ? decodeExtended(parameters['filename*']) : null;
    return baseName(extended ?? parameters.filename ?? '');
}

export function isAttachment(header) {
    return typeof header === 'string' && /^\s*attachment\b/i.test(header);
}

export function filenameFromUrl(url) {
    try {
        const name = baseName(new URL(url).pathname);
        return name ? decodeURIComponent(name) : '';
    } catch (_) {
        return '';
    }
}

export function headerValue(headers, name) {
    const wanted = name.toLowerCase();
    const found = (headers || []).find((header) => header.name.toLowerCase() === wanted);
    return found ? (found.value ?? '') : undefined;
}

// Types a browser shows itself; any other answer to a page load is a file to save.
const SHOWN_TYPES = [/^text\//, /^image\//, /^audio\//, /^video\//, /^application\/(xhtml\+xml|xml|json|javascript|pdf)$/,
                     /^multipart\/x-mixed-replace$/, /^application\/[\w.+-]*\+(xml|json)$/];

// Whether a response to a page or frame load will become a download.
export function isDownloadResponse({statusCode, responseHeaders}) {
    if (statusCode < 200 || statusCode >= 300) {
        return false;
    }
    if (isAttachment(headerValue(responseHeaders, 'content-disposition'))) {
        return true;
    }
    const type = (headerValue(responseHeaders, 'content-type') || '').toLowerCase().split(';', 1)[0].trim();
    return type !== '' && !SHOWN_TYPES.some((shown) => shown.test(type));
}

// The "download" message, with only the members that are known.
export function downloadMessage({url, filename, referer, cookies, userAgent, mimeType, fileSize}) {
    const message = {action: 'download', url};
    const add = (name, value) => {
        if (typeof value === 'string' ? value !== '' : Number.isFinite(value) && value > 0) {
            message[name] = value;
        }
    };
    add('filename', filename);
    add('referer', referer);
    add('cookies', cookies);
    add('userAgent', userAgent);
    add('mimeType', mimeType);
    add('fileSize', fileSize);
    return message;
}
