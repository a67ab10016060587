// SPDX-License-Identifier: MIT
// The extension's one set of parts, made once per worker start and shared by its pages'
// requests: the way to the host, the ledger, the capture paths.

import {Bypass, Capture} from './capture.js';
import {reconcile, registerChromium} from './chromium_downloads.js';
import {registerFirefox} from './firefox_downloads.js';
import {Ledger} from './ledger.js';
import {NativeBridge} from './native.js';
import {pageDetails} from './page_details.js';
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
        this.capture = new Capture({
            host: {request: (message) => this.bridge.request(message), info: () => this.info()},
            ledger: this.ledger,
            settingsArea: api.storage.local,
            bypass: this.bypass,
            details: pageDetails(api),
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
        api.runtime.onMessage.addListener((message, sender, sendResponse) => {
            if (sender.id !== api.runtime.id) {
                return false;
            }
            this.answer(message, sender).then(sendResponse, (error) => sendResponse({error: String(error?.message ?? error)}));
            return true;
        });
        reconcile(api, this.ledger).catch(() => {});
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
            return this.state();
        case 'settings':
            return saveSettings(api.storage.local, message.changes || {});
        case 'send':
            return this.ask(message.message);
        default:
            return {error: 'unknown request'};
        }
    }

    async state() {
        const [ping, status, info] = await Promise.all([
            this.ask({action: 'ping'}), this.ask({action: 'status'}), this.ask({action: 'bridgeInfo'})]);
        return {
            ping, status, info,
            settings: await loadSettings(api.storage.local),
            history: await this.ledger.history(),
            port: this.bridge.connected,
        };
    }
}

export const app = new App();
