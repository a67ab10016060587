// SPDX-License-Identifier: MIT
// Media and streams a tab loads: HLS and DASH manifests and media files, found by their type
// or, where a server sends none, by the name of what was fetched.

import {headerValue} from './request.js';

const BY_TYPE = [
    [/^application\/(vnd\.apple\.mpegurl|x-mpegurl)$/, 'hls'],
    [/^audio\/(x-)?mpegurl$/, 'hls'],
    [/^application\/dash\+xml$/, 'dash'],
    [/^video\//, 'video'],
    [/^audio\//, 'audio'],
];
const BY_NAME = [[/\.m3u8$/, 'hls'], [/\.mpd$/, 'dash'], [/\.(mp4|webm|mkv|mov|m4v)$/, 'video'],
                 [/\.(mp3|m4a|ogg|opus|flac|wav)$/, 'audio']];
// Pieces of a stream, not something to list on their own.
const SEGMENT = /\.(ts|m4s|aac)$|\/(segment|chunk|frag)[^/]*$/i;

export function mediaKind(url, mimeType) {
    let path;
    try {
        path = new URL(url).pathname.toLowerCase();
    } catch (_) {
        return null;
    }
    if (SEGMENT.test(path)) {
        return null;
    }
    const type = String(mimeType || '').toLowerCase().split(';', 1)[0].trim();
    const byType = BY_TYPE.find(([pattern]) => pattern.test(type));
    if (byType) {
        return byType[1];
    }
    if (type === '' || type === 'application/octet-stream' || type === 'text/plain') {
        return BY_NAME.find(([pattern]) => pattern.test(path))?.[1] ?? null;
    }
    return null;
}

export const MEDIA_PER_TAB = 50;

// The tab's list with one more find: each URL once, the newest last, at most MEDIA_PER_TAB.
export function withMedia(list, found) {
    const others = (list || []).filter((entry) => entry.url !== found.url);
    return [...others, found].slice(-MEDIA_PER_TAB);
}

const KEY = 'media:';

// Watches what tabs load; keeps each tab's finds in session storage until it navigates or closes.
export class MediaWatch {
    constructor(api, onCleared) {
        this.api = api;
        this.onCleared = onCleared;
        this.writes = Promise.resolve();
    }

    register() {
        const {api} = this;
        api.webRequest.onHeadersReceived.addListener((details) => {
            if (details.tabId < 0 || details.statusCode < 200 || details.statusCode >= 300) {
                return;
            }
            const kind = mediaKind(details.url, headerValue(details.responseHeaders, 'content-type'));
            if (kind) {
                const size = Number(headerValue(details.responseHeaders, 'content-length'));
                this.add(details.tabId, {url: details.url, kind, size: size > 0 ? size : 0,
                                         pageUrl: details.documentUrl || details.initiator || ''});
            }
        }, {urls: ['<all_urls>'], types: ['media', 'xmlhttprequest', 'other', 'object']}, ['responseHeaders']);
        api.tabs.onUpdated.addListener((tabId, change) => {
            if (change.url) {
                this.clear(tabId);
            }
        });
        api.tabs.onRemoved.addListener((tabId) => this.clear(tabId));
    }

    add(tabId, found) {
        this.writes = this.writes.then(async () => {
            const key = KEY + tabId;
            const stored = (await this.api.storage.session.get(key))[key];
            await this.api.storage.session.set({[key]: withMedia(stored, found)});
        }).catch(() => {});
        return this.writes;
    }

    async list(tabId) {
        await this.writes;
        const key = KEY + tabId;
        return (await this.api.storage.session.get(key))[key] || [];
    }

    clear(tabId) {
        this.writes = this.writes.then(async () => {
            const key = KEY + tabId;
            const stored = (await this.api.storage.session.get(key))[key];
            if (stored) {
                await this.api.storage.session.remove(key);
                this.onCleared(tabId, stored);
            }
        }).catch(() => {});
        return this.writes;
    }
}
