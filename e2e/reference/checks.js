// SPDX-License-Identifier: MIT
// Drives the reference extension from inside its own copy, as a user would: for each row it
// sets the extension's settings, asks the runner to put the world in place (server up or
// down, a nesk: handler or none, the host there or not), opens a page that starts a download,
// and reports what the extension decided and what the browser kept. The runner judges.
import {CONFIG} from './e2e_config.js';
import {api, app} from './lib/app.js';
import {pageLinks} from './lib/menus.js';
import {DEFAULT_SETTINGS, saveSettings} from './lib/settings.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function post(path, body) {
    const response = await fetch(CONFIG.runner + path, {method: 'POST', body: JSON.stringify(body)});
    return response.text();
}

async function waitFor(probe, ms) {
    const end = Date.now() + ms;
    for (;;) {
        const value = await probe();
        if (value || Date.now() > end) {
            return value;
        }
        await sleep(100);
    }
}

async function browserCopies(url) {
    const items = await api.downloads.search({url});
    return items.map((item) => ({state: item.state, exists: item.exists, paused: item.paused,
                                 filename: item.filename.split('/').pop(), bytes: item.bytesReceived}));
}

async function runRow(row) {
    await saveSettings(api.storage.local, {...DEFAULT_SETTINGS, ...(row.settings || {})});
    await post('/world', row.world);
    // Each row with a host that starts afresh, as after a browser restart.
    app.bridge.disconnect();
    app.infoCache = null;
    const url = `${CONFIG.site}/file/${row.name}`;
    const query = [row.bypass ? 'bypass=1' : '', row.attribute ? 'attribute=1' : ''].filter(Boolean).join('&');
    const tab = await api.tabs.create({url: `${CONFIG.site}/page/${row.name}${query ? '?' + query : ''}`,
                                       ...(row.container ? {cookieStoreId: row.container} : {})});
    const decided = await waitFor(async () => (await app.ledger.history()).find((entry) => entry.url === url), 15000);
    // The browser's copy settles: gone, or finished.
    const copies = await waitFor(async () => {
        const found = await browserCopies(url);
        return found.every((item) => item.state !== 'in_progress') ? found : null;
    }, 10000) ?? await browserCopies(url);
    await sleep(300);  // a duplicate would show up by now
    // The page the user clicked on is still what the tab shows (no error page in its place).
    const shown = await api.tabs.get(tab.id).then((current) => ({title: current.title, url: current.url}), () => null);
    await api.tabs.remove(tab.id).catch(() => {});
    return {decided: decided ?? null, copies: await browserCopies(url), settledCopies: copies, shown};
}

function loaded(tabId) {
    return new Promise((resolve) => {
        const listener = (id, change) => {
            if (id === tabId && change.status === 'complete') {
                api.tabs.onUpdated.removeListener(listener);
                resolve();
            }
        };
        api.tabs.onUpdated.addListener(listener);
    });
}

// The menu items' handlers with a real tab, the media the page loaded, and its clearing when
// the tab moves on.
async function menuRows() {
    await saveSettings(api.storage.local, DEFAULT_SETTINGS);
    await post('/world', {server: 'up', handler: true, host: true});
    const page = `${CONFIG.site}/links/menu`;
    const tab = await api.tabs.create({url: page});
    await loaded(tab.id);
    const current = await api.tabs.get(tab.id);
    const link = await app.menuClicked({menuItemId: 'nesk-link', linkUrl: `${CONFIG.site}/file/menu-link`, pageUrl: page}, current);
    const links = await app.inPage(tab.id, pageLinks);
    const batch = await app.sendBatch(links.filter((found) => found.url.includes('/file/')).map((found) => found.url), current);
    const grab = await app.menuClicked({menuItemId: 'nesk-grab', pageUrl: page}, current);
    const ytdlpOffered = await app.checkYtdlp();
    const ytdlp = await app.menuClicked({menuItemId: 'nesk-ytdlp', pageUrl: page}, current);
    const media = await waitFor(async () => {
        const found = await app.media.list(tab.id);
        return found.some((entry) => entry.kind === 'hls') ? found : null;
    }, 10000);
    const stream = media ? await app.sendStream(tab.id, media.find((entry) => entry.kind === 'hls').url) : null;
    await api.tabs.update(tab.id, {url: `${CONFIG.site}/nothing-here`});
    await loaded(tab.id);
    await sleep(500);
    const left = await app.media.list(tab.id);
    await api.tabs.remove(tab.id).catch(() => {});
    return {link, links, batch, grab, ytdlpOffered, ytdlp, media, stream, left};
}

async function main() {
    const granted = await api.permissions.contains({origins: ['<all_urls>']});
    await post('/report', {check: 'setup', granted, userAgent: navigator.userAgent});
    for (const row of CONFIG.rows) {
        try {
            await post('/report', {check: row.name, ...(await runRow(row))});
        } catch (error) {
            await post('/report', {check: row.name, error: String(error?.message ?? error)});
        }
    }
    try {
        await post('/report', {check: 'menus', ...(await menuRows())});
    } catch (error) {
        await post('/report', {check: 'menus', error: String(error?.message ?? error)});
    }
    // What the popup and the diagnostics page show, as the worker answers them.
    await post('/world', {server: 'up', handler: true, host: true});
    app.bridge.disconnect();
    const state = await app.state();
    await post('/report', {check: 'state', ...state});
    await post('/report', {check: 'pages', titles: await openPages()});
}

// The extension's own pages, each opened once: the runner reads the browser's log for their
// errors; the titles show their texts were filled in.
async function openPages() {
    const titles = {};
    for (const page of ['popup/popup.html', 'options/options.html', 'diagnostics/diagnostics.html',
                        'picker/picker.html?tab=0']) {
        const tab = await api.tabs.create({url: api.runtime.getURL(page)});
        await loaded(tab.id);
        await sleep(1500);
        titles[page] = (await api.tabs.get(tab.id)).title;
        await api.tabs.remove(tab.id).catch(() => {});
    }
    return titles;
}

// Both browsers stop an idle background after 30 s (Chromium's worker, Firefox's event page):
// with no port open and nothing to do, a page left open starts a download later, which must
// wake the background and still be decided.
const IDLE_WAIT_MS = 40000;

async function armIdleRow() {
    app.bridge.disconnect();
    await api.storage.local.set({e2eIdleArmed: Date.now()});
    await api.tabs.create({url: `${CONFIG.site}/page/idle?wait=${IDLE_WAIT_MS}`});
}

async function finishIdleRow(armed) {
    await api.storage.local.remove('e2eIdleArmed');
    const url = `${CONFIG.site}/file/idle`;
    const decided = await waitFor(async () => (await app.ledger.history()).find((entry) => entry.url === url),
                                  IDLE_WAIT_MS + 20000);
    const copies = await waitFor(async () => {
        const found = await browserCopies(url);
        return found.every((item) => item.state !== 'in_progress') ? found : null;
    }, 10000);
    await post('/report', {check: 'idle', restartedAfterMs: Date.now() - armed, decided: decided ?? null,
                           copies: copies ?? await browserCopies(url)});
}

// Once per browser run: a worker that starts again finds the runner's mark and stays quiet.
api.storage.local.get(['e2eStarted', 'e2eIdleArmed']).then(async ({e2eStarted, e2eIdleArmed}) => {
    if (e2eStarted) {
        // Started again: the worker stopped. If the idle row waits, this start is its proof.
        if (e2eIdleArmed) {
            await finishIdleRow(e2eIdleArmed).catch((error) => post('/report', {check: 'idle', error: String(error)}));
            await post('/done', {}).catch(() => {});
        }
        return;
    }
    await api.storage.local.set({e2eStarted: true});
    await main().catch((error) => post('/report', {check: 'driver', error: String(error?.message ?? error)}));
    if (CONFIG.idleRow) {
        await armIdleRow();
        return;  // the next start of the worker ends the run
    }
    await post('/done', {}).catch(() => {});
});
