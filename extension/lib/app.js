// SPDX-License-Identifier: MIT
// The extension's one set of parts, made once per worker start and shared by its pages'
// requests: the way to the host, the ledger, the capture paths.

import {Bypass, Capture} from './capture.js';
import {reconcile, registerChromium} from './chromium_downloads.js';
import {registerFirefox} from './firefox_downloads.js';
import {decideDownload} from './decision.js';
import {Ledger} from './ledger.js';
import {MediaWatch} from './media.js';
import {offerYtdlp, pageLinks, registerMenus, selectedLinks} from './menus.js';
import {NativeBridge} from './native.js';
import {pageDetails} from './page_details.js';
import {downloadMessage, filenameFromUrl} from './request.js';
import {loadSettings, saveSettings} from './settings.js';

import {api} from './browser.js';

export {api};

// The host's own report, asked for again after this long.
const INFO_FRESH_MS = 10000;

class App {
    constructor() {
        this.bridge = new NativeBridge(api.runtime);
        this.ledger = new Ledger(api.storage.session, api.storage.local);
        this.bypass = new Bypass();
        this.infoCache = null;
        this.details = pageDetails(api);
        this.streamsSent = new Set();
        this.media = new MediaWatch(api, (tabId, found) => this.streamsCleared(tabId, found));
        this.capture = new Capture({
            host: {request: (message) => this.bridge.request(message), info: () => this.info()},
            ledger: this.ledger,
            settingsArea: api.storage.local,
            bypass: this.bypass,
            details: this.details,
            userAgent: globalThis.navigator?.userAgent ?? '',
        });
    }

    // Registered synchronously at the worker's first turn, so that the event that woke it is
    // delivered to them.
    start() {
        const parts = {capture: this.capture, ledger: this.ledger};
        if (api.downloads.onDeterminingFilename) {
            registerChromium(api, parts);
        } else {
            registerFirefox(api, parts);
        }
        api.storage.onChanged.addListener((changes, area) => {
            if (area === 'local' && changes.settings) {
                this.capture.settingsChanged();
            }
        });
        this.media.register();
        registerMenus(api, this);
        api.runtime.onMessage.addListener((message, sender, sendResponse) => {
            if (sender.id !== api.runtime.id) {
                return false;
            }
            this.answer(message, sender).then(sendResponse, (error) => sendResponse({error: String(error?.message ?? error)}));
            return true;
        });
        reconcile(api, this.ledger).catch(() => {});
        this.checkYtdlp();
    }

    // Whether Nesk can fetch a page's video with yt-dlp decides whether the menu offers it.
    async checkYtdlp() {
        const answer = await this.ask({action: 'checkYtdlp'});
        this.ytdlp = answer.reply?.installed === true;
        offerYtdlp(api, this.ytdlp);
        return this.ytdlp;
    }

    // What the host says of itself; null from a host that does not know the question.
    async info() {
        if (this.infoCache && Date.now() - this.infoCache.at < INFO_FRESH_MS) {
            return this.infoCache.value;
        }
        const reply = await this.bridge.request({action: 'bridgeInfo'});
        const value = reply && typeof reply === 'object' && !('error' in reply) ? reply : null;
        this.infoCache = {at: Date.now(), value};
        return value;
    }

    async ask(message) {
        try {
            return {reply: await this.bridge.request(message)};
        } catch (error) {
            return {error: error.message, kind: error.kind};
        }
    }

    async answer(message, sender) {
        switch (message?.type) {
        case 'bypass':
            this.bypass.note(message.url);
            return {};
        case 'state':
            return this.state(message.tabId);
        case 'settings':
            return saveSettings(api.storage.local, message.changes || {});
        case 'send':
            return this.ask(message.message);
        case 'sendStream':
            return this.sendStream(message.tabId, message.url);
        case 'pageLinks':
            return this.inPage(message.tabId, pageLinks);
        case 'batch':
            return this.sendBatch(message.urls, await api.tabs.get(message.tabId));
        default:
            return {error: 'unknown request'};
        }
    }

    // The request for something the user picked on a page: the page is the referer, the
    // cookies are the tab's store's.
    async requestFor(url, tab, settings = null) {
        settings ??= await loadSettings(api.storage.local);
        const {cookies, referer} = await this.details(
            {url, referer: tab?.url, storeId: tab?.cookieStoreId ?? (tab?.incognito ? '1' : undefined)}, settings);
        return {url, referer, cookies: settings.sendCookies ? cookies : '', userAgent: this.capture.userAgent};
    }

    // A link or media element from the menu. Nesk has it, or the browser downloads it.
    async sendLink(url, tab) {
        const settings = await loadSettings(api.storage.local);
        const request = await this.requestFor(url, tab, settings);
        const message = downloadMessage({...request, filename: filenameFromUrl(url)});
        const {reply, ...result} = await decideDownload(settings, message, this.capture.host);
        if (!result.accept) {
            await api.downloads.download({url}).catch(() => {});
        }
        await this.ledger.record({url, filename: message.filename, ...result, via: 'menu'});
        return result;
    }

    async sendBatch(urls, tab) {
        const wanted = (urls || []).filter((url) => typeof url === 'string' && /^(https?|ftp):/.test(url));
        if (wanted.length === 0) {
            return {error: 'no links'};
        }
        const {url, ...request} = await this.requestFor(tab?.url ?? wanted[0], tab);
        const answer = await this.ask({action: 'batch', urls: wanted, ...request});
        await this.ledger.record({url: `${wanted.length} links`, outcome: answer.reply && !('error' in answer.reply) ? 'added' : 'error',
                                  reason: 'batch', detail: answer.error ?? answer.reply?.error});
        return answer;
    }

    async inPage(tabId, func) {
        const [result] = await api.scripting.executeScript({target: {tabId}, func});
        return result?.result ?? [];
    }

    async menuClicked(info, tab) {
        switch (info.menuItemId) {
        case 'nesk-link':
            return this.sendLink(info.linkUrl, tab);
        case 'nesk-media':
            return this.sendLink(info.srcUrl, tab);
        case 'nesk-selection':
            return this.sendBatch(await this.inPage(tab.id, selectedLinks), tab);
        case 'nesk-all':
            return api.tabs.create({url: api.runtime.getURL(`picker/picker.html?tab=${tab.id}`)});
        case 'nesk-ytdlp': {
            const target = info.srcUrl || info.pageUrl || tab.url;
            const request = await this.requestFor(target, tab);
            return this.ask({action: 'download', ...request, ytdlp: true, pageUrl: tab.url});
        }
        case 'nesk-grab': {
            const request = await this.requestFor(tab.url, tab);
            return this.ask({action: 'grab', ...request, title: tab.title ?? ''});
        }
        default:
            return null;
        }
    }

    async sendStream(tabId, url) {
        const found = (await this.media.list(tabId)).find((entry) => entry.url === url);
        const tab = await api.tabs.get(tabId);
        const request = await this.requestFor(url, tab);
        this.streamsSent.add(tabId);
        return this.ask({action: 'stream', ...request, kind: found?.kind ?? '', pageUrl: tab.url, title: tab.title ?? ''});
    }

    // The page that showed the streams is gone: Nesk forgets what it was sent from it.
    streamsCleared(tabId, found) {
        if (this.streamsSent.delete(tabId)) {
            this.ask({action: 'clearStreams', tabId, urls: found.map((entry) => entry.url)});
        }
    }

    async state(tabId) {
        const [ping, status, info] = await Promise.all([
            this.ask({action: 'ping'}), this.ask({action: 'status'}), this.ask({action: 'bridgeInfo'})]);
        return {
            ping, status, info,
            settings: await loadSettings(api.storage.local),
            history: await this.ledger.history(),
            port: this.bridge.connected,
            media: Number.isInteger(tabId) ? await this.media.list(tabId) : [],
        };
    }
}

export const app = new App();
