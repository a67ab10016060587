// SPDX-License-Identifier: MIT
// Chromium: a download waits in onDeterminingFilename, paused, until the host has answered;
// then the browser's copy is cancelled and erased, or resumed and named as the browser chose.

import {baseName} from './request.js';

const QUICK_SKIPS = /^(blob|data|file|filesystem|chrome|chrome-extension|about|javascript):/i;

export function chromiumCandidate(item, ownId, methods) {
    return {
        url: item.url,
        finalUrl: item.finalUrl || item.url,
        filename: baseName(item.filename),
        referer: item.referrer || '',
        pageUrl: item.referrer || '',
        mimeType: item.mime || '',
        fileSize: item.fileSize > 0 ? item.fileSize : item.totalBytes,
        byExtension: item.byExtensionId === ownId,
        state: item.state,
        startTime: Date.parse(item.startTime),
        method: methods.get(item.url) || methods.get(item.finalUrl) || 'GET',
        storeId: item.incognito ? '1' : undefined,
    };
}

export function registerChromium(api, {capture, ledger}) {
    // The method of each page load, to leave downloads that answered a form's POST alone.
    const methods = new Map();
    api.webRequest?.onBeforeRequest.addListener((details) => {
        methods.set(details.url, details.method);
        if (methods.size > 200) {
            methods.delete(methods.keys().next().value);
        }
    }, {urls: ['<all_urls>'], types: ['main_frame', 'sub_frame']});

    api.downloads.onDeterminingFilename.addListener((item, suggest) => {
        if (QUICK_SKIPS.test(item.url) || item.byExtensionId === api.runtime.id) {
            suggest();
            return false;
        }
        decide(api, capture, ledger, chromiumCandidate(item, api.runtime.id, methods), item.id, suggest);
        return true;
    });
}

async function decide(api, capture, ledger, candidate, id, suggest) {
    let suggested = false;
    const suggestOnce = () => {
        if (!suggested) {
            suggested = true;
            try {
                suggest();
            } catch (_) {
                // The browser has moved on (the download was cancelled by the user).
            }
        }
    };
    const paused = api.downloads.pause(id).then(() => true, () => false);
    try {
        // Written while the host is asked; both are done before anything is acted on.
        const [, result] = await Promise.all([ledger.begin(id, {url: candidate.url}), capture.decide(candidate)]);
        await ledger.settle(id, result.accept);
        if (result.accept) {
            // Named while still paused: a name suggested for a download already erased is an
            // error the browser lists against the extension.
            await paused;
            suggestOnce();
            await dropBrowserCopy(api, id);
        } else {
            suggestOnce();
            if (await paused) {
                await api.downloads.resume(id).catch(() => {});
            }
        }
    } finally {
        suggestOnce();
        await ledger.end(id).catch(() => {});
    }
}

export async function dropBrowserCopy(api, id) {
    await api.downloads.cancel(id).catch(() => {});
    const [item] = await api.downloads.search({id}).catch(() => []);
    if (item?.state === 'complete' && item.exists) {
        await api.downloads.removeFile(id).catch(() => {});
    }
    await api.downloads.erase({id}).catch(() => {});
}

// A worker that stopped while deciding left its downloads paused: finish what was decided, and
// give back whatever was not.
export async function reconcile(api, ledger) {
    for (const entry of await ledger.inFlight()) {
        const [item] = await api.downloads.search({id: entry.id}).catch(() => []);
        if (item && entry.accept === true) {
            await dropBrowserCopy(api, entry.id);  // finished meanwhile too: Nesk has it
        } else if (item?.state === 'in_progress' && item.paused) {
            await api.downloads.resume(entry.id).catch(() => {});
        }
        await ledger.end(entry.id);
    }
}
