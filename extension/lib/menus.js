// SPDX-License-Identifier: MIT
// Context menu items: a link or a media element, the selected links, every link of the page
// (through the picker), the page itself ("grab").

import {text} from './i18n.js';

export const MENU_ITEMS = [
    {id: 'nesk-link', contexts: ['link'], title: 'menuLink'},
    {id: 'nesk-media', contexts: ['video', 'audio', 'image'], title: 'menuMedia'},
    {id: 'nesk-selection', contexts: ['selection'], title: 'menuSelection'},
    {id: 'nesk-all', contexts: ['page'], title: 'menuAll'},
    {id: 'nesk-grab', contexts: ['page'], title: 'menuGrab'},
];

// Run in the page: the links inside the selection, each once, in document order.
export function selectedLinks() {
    const selection = getSelection();
    const found = [];
    for (let index = 0; index < selection.rangeCount; index += 1) {
        const range = selection.getRangeAt(index);
        for (const link of document.querySelectorAll('a[href]')) {
            if (range.intersectsNode(link) && !found.includes(link.href)) {
                found.push(link.href);
            }
        }
    }
    return found;
}

// Run in the page: every link and media source, with what a picker filters by.
export function pageLinks() {
    const seen = new Set();
    const found = [];
    const add = (url, label, kind) => {
        if (/^(https?|ftp):/.test(url) && !seen.has(url)) {
            seen.add(url);
            found.push({url, label: (label || '').trim().slice(0, 200), kind});
        }
    };
    for (const link of document.querySelectorAll('a[href]')) add(link.href, link.textContent, 'link');
    for (const media of document.querySelectorAll('video[src], audio[src], source[src], img[src]')) {
        add(media.src, media.alt || media.title, media.tagName.toLowerCase() === 'img' ? 'image' : 'media');
    }
    return found;
}

// Offered only when Nesk says it has yt-dlp ("checkYtdlp").
export const YTDLP_ITEM = {id: 'nesk-ytdlp', contexts: ['page', 'video', 'audio'], title: 'menuYtdlp'};

export function offerYtdlp(api, installed) {
    const menus = api.contextMenus ?? api.menus;
    if (!menus) {
        return;
    }
    menus.remove(YTDLP_ITEM.id, () => {
        void api.runtime.lastError;  // not there yet
        if (installed) {
            menus.create({id: YTDLP_ITEM.id, title: text(YTDLP_ITEM.title), contexts: YTDLP_ITEM.contexts},
                         () => void api.runtime.lastError);
        }
    });
}

export function registerMenus(api, actions) {
    const menus = api.contextMenus ?? api.menus;
    if (!menus) {
        return;
    }
    // Items outlive the worker in Chromium; made afresh at each start so that none is doubled.
    menus.removeAll(() => {
        for (const item of MENU_ITEMS) {
            menus.create({id: item.id, title: text(item.title), contexts: item.contexts}, () => void api.runtime.lastError);
        }
    });
    menus.onClicked.addListener((info, tab) => {
        actions.menuClicked(info, tab).catch(() => {});
    });
}
