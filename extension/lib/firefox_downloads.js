// SPDX-License-Identifier: MIT
// Firefox has no onDeterminingFilename. A page load that answers with a file is held in a
// blocking onHeadersReceived until the host has answered, and cancelled when Nesk has it, so
// the browser never starts a download; a download that appears any other way (a link with
// "download", a script) is decided when it is created, and removed if Nesk takes it.

import {dropBrowserCopy} from './chromium_downloads.js';
import {baseName, filenameFromContentDisposition, filenameFromUrl, headerValue, isDownloadResponse} from './request.js';

const TYPES = ['main_frame', 'sub_frame'];

export function registerFirefox(api, {capture, ledger}) {
    // What the browser sent with each page load: its Cookie header is the container's and
    // partition's own, HttpOnly cookies included.
    const sent = new Map();
    api.webRequest.onBeforeSendHeaders.addListener((details) => {
        sent.set(details.requestId, {
            cookie: headerValue(details.requestHeaders, 'cookie') || '',
            referer: headerValue(details.requestHeaders, 'referer') || '',
        });
        if (sent.size > 200) {
            sent.delete(sent.keys().next().value);
        }
    }, {urls: ['<all_urls>'], types: TYPES}, ['requestHeaders']);

    api.webRequest.onHeadersReceived.addListener(async (details) => {
        const request = sent.get(details.requestId) || {};
        sent.delete(details.requestId);
        if (!isDownloadResponse(details)) {
            return {};
        }
        const headers = details.responseHeaders;
        const size = Number(headerValue(headers, 'content-length'));
        const result = await capture.decide({
            url: details.url,
            finalUrl: details.url,
            filename: filenameFromContentDisposition(headerValue(headers, 'content-disposition')) ||
                filenameFromUrl(details.url),
            referer: request.referer || details.originUrl || '',
            pageUrl: details.documentUrl || details.originUrl || '',
            mimeType: (headerValue(headers, 'content-type') || '').split(';', 1)[0].trim(),
            fileSize: size > 0 ? size : 0,
            method: details.method,
            cookieHeader: request.cookie,
            storeId: details.cookieStoreId,
        });
        // The download the browser starts next, if any, follows this decision.
        ledger.remember(details.url, result);
        return result.accept ? {cancel: true} : {};
    }, {urls: ['<all_urls>'], types: TYPES}, ['blocking', 'responseHeaders']);

    api.downloads.onCreated.addListener((item) => {
        // The page load that started it was decided already: a download given back is the
        // browser's, untouched.
        const earlier = ledger.settledResult(item.url);
        if (earlier && !earlier.accept) {
            return;
        }
        decideCreated(api, capture, ledger, item);
    });
}

// Not paused while deciding: a download from a server that cannot resume would be lost by a
// pause. A small file that finishes meanwhile is removed from disk when Nesk has it.
async function decideCreated(api, capture, ledger, item) {
    try {
        const begun = ledger.begin(item.id, {url: item.url});
        const result = await capture.decide({
            url: item.url,
            finalUrl: item.url,
            filename: baseName(item.filename),
            referer: item.referrer || '',
            pageUrl: item.referrer || '',
            mimeType: item.mime || '',
            fileSize: item.fileSize > 0 ? item.fileSize : item.totalBytes,
            byExtension: item.byExtensionId === api.runtime.id,
            state: item.state,
            startTime: Date.parse(item.startTime),
            storeId: item.cookieStoreId,
        });
        await begun;
        await ledger.settle(item.id, result.accept);
        if (result.accept) {
            await dropBrowserCopy(api, item.id);
        }
    } finally {
        await ledger.end(item.id).catch(() => {});
    }
}
