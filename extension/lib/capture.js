// SPDX-License-Identifier: MIT
// One download from offer to decision, whichever path offered it: the filters, the one decision
// per URL, the request built the way the browser sent it, the host's answer, the record.

import {BROWSER, decideDownload} from './decision.js';
import {skipReason} from './filters.js';
import {downloadMessage} from './request.js';
import {loadSettings} from './settings.js';

// Skips the popup lists: the user's own choices. The rest are not downloads a user made now.
const LISTED_SKIPS = new Set(['bypass', 'site', 'type', 'size', 'disabled']);

export class Capture {
    // host: {request(message), info()}; bypass: {takes(urls)}; details(candidate, settings)
    // resolves with the cookies and referer for the request.
    constructor({host, ledger, settingsArea, bypass, details, userAgent}) {
        this.host = host;
        this.ledger = ledger;
        this.settingsArea = settingsArea;
        this.bypass = bypass;
        this.details = details;
        this.userAgent = userAgent;
    }

    // Read once and kept until storage says they changed (settingsChanged).
    currentSettings() {
        this.settings ??= loadSettings(this.settingsArea);
        return this.settings;
    }

    settingsChanged() {
        this.settings = null;
    }

    // Resolves with {accept, outcome, reason}; never rejects: a failure gives the download back.
    async decide(candidate) {
        try {
            return await this.decideOrThrow(candidate);
        } catch (error) {
            return {accept: false, outcome: 'error', reason: 'extension', detail: String(error?.message ?? error)};
        }
    }

    async decideOrThrow(candidate) {
        const settings = await this.currentSettings();
        const bypass = this.bypass.takes([candidate.url, candidate.finalUrl]);
        const skip = skipReason(settings, {...candidate, bypass});
        if (skip) {
            if (LISTED_SKIPS.has(skip)) {
                this.ledger.record({url: candidate.url, filename: candidate.filename, outcome: BROWSER, reason: skip});
            }
            return {accept: false, outcome: BROWSER, reason: skip};
        }
        const claim = this.ledger.claim(candidate.url);
        if (claim.followed) {
            const earlier = await claim.followed;
            return {...earlier, reason: 'duplicate', followed: true};
        }
        let result;
        try {
            const {cookies, referer} = await this.details(candidate, settings);
            const message = downloadMessage({
                url: candidate.url,
                filename: candidate.filename,
                referer,
                cookies: settings.sendCookies ? cookies : '',
                userAgent: this.userAgent,
                mimeType: candidate.mimeType,
                fileSize: candidate.fileSize,
            });
            result = await decideDownload(settings, message, this.host);
        } catch (error) {
            result = {accept: false, outcome: 'error', reason: 'extension', detail: String(error?.message ?? error)};
        }
        claim.settle(result);
        const {reply, ...kept} = result;
        this.ledger.record({url: candidate.url, filename: candidate.filename, ...kept});
        return result;
    }
}

// A modifier held at a click says "not this one": the URLs clicked in the last few seconds.
export class Bypass {
    constructor(now = Date.now, windowMs = 5000) {
        this.now = now;
        this.windowMs = windowMs;
        this.clicks = [];
    }

    // One click is seen as mousedown and click: noted once.
    note(url) {
        const now = this.now();
        const same = this.clicks.find((click) => click.url === (url || '') && now - click.at < 1000);
        if (same) {
            same.at = now;
        } else {
            this.clicks.push({url: url || '', at: now});
        }
    }

    // True when a click with the modifier asked for one of these URLs (or for no link in
    // particular); the click is used up.
    takes(urls) {
        const now = this.now();
        this.clicks = this.clicks.filter((click) => now - click.at <= this.windowMs);
        const index = this.clicks.findIndex((click) => click.url === '' || urls.includes(click.url));
        if (index < 0) {
            return false;
        }
        this.clicks.splice(index, 1);
        return true;
    }
}
