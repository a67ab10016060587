// SPDX-License-Identifier: MIT
import assert from 'node:assert/strict';
import test from 'node:test';

import {Bypass, Capture} from '../../extension/lib/capture.js';
import {decideDownload, interpretReply} from '../../extension/lib/decision.js';
import {Ledger} from '../../extension/lib/ledger.js';
import {NativeError} from '../../extension/lib/native.js';
import {normalizeSettings} from '../../extension/lib/settings.js';
import {memoryArea} from './memory_area.mjs';

const withHandler = {schemeHandler: {registered: true, name: 'nesk.desktop'}};
const withoutHandler = {schemeHandler: {registered: false}};

test('only an answer that Nesk has the download cancels the browser copy', () => {
    const cases = [
        [{status: 'added', id: 3}, null, true, 'added'],
        [{}, null, true, 'added'],
        [{status: 'success'}, null, true, 'added'],
        [{status: 'queued', fallback: 'scheme', schemeURL: 'nesk://add?url=x'}, withHandler, true, 'queued'],
        [{status: 'queued', httpStatus: 503}, withoutHandler, false, 'browser'],
        [{status: 'queued'}, null, false, 'browser'],  // a host that cannot tell: the browser keeps it
        [{error: 'Nesk app is not running', hint: 'Please launch'}, null, false, 'browser'],
        [{error: 'HTTP 404 with an empty body', httpStatus: 404}, null, false, 'error'],
        [{error: 'Server temporarily unavailable (503)', httpStatus: 503}, null, false, 'error'],
        [[], null, false, 'error'],
        [null, null, false, 'error'],
        ['added', null, false, 'error'],
    ];
    for (const [reply, info, accept, outcome] of cases) {
        const result = interpretReply(reply, info);
        assert.equal(result.accept, accept, JSON.stringify(reply));
        assert.equal(result.outcome, outcome, JSON.stringify(reply));
    }
});

function fakeHost(answers, info = withHandler) {
    const sent = [];
    return {
        sent,
        request: async (message) => {
            sent.push(message.action);
            const answer = answers[message.action];
            if (answer instanceof Error) {
                throw answer;
            }
            return answer;
        },
        info: async () => info,
    };
}

test('policies: "browser", or no nesk: handler, asks whether Nesk runs before anything can be queued', async () => {
    const nesk = normalizeSettings({});
    const browser = normalizeSettings({whenNotRunning: 'browser'});
    const down = {error: 'Nesk app is not running'};
    const download = {action: 'download', url: 'https://x.example/a'};

    let host = fakeHost({ping: down, download: {status: 'queued'}});
    let result = await decideDownload(browser, download, host);
    assert.deepEqual([result.accept, result.reason, host.sent], [false, 'not-running', ['ping']]);

    host = fakeHost({ping: {status: 'ok'}, download: {status: 'added'}});
    result = await decideDownload(browser, download, host);
    assert.deepEqual([result.accept, host.sent], [true, ['ping', 'download']]);

    host = fakeHost({download: {status: 'queued'}});
    result = await decideDownload(nesk, download, host);
    assert.deepEqual([result.accept, result.outcome, host.sent], [true, 'queued', ['download']]);

    // Without a handler a queued download would be fetched again from the pending list once
    // Nesk runs, after the browser saved it: Nesk is asked first.
    for (const info of [withoutHandler, null]) {
        host = fakeHost({ping: down, download: {status: 'queued'}}, info);
        result = await decideDownload(nesk, download, host);
        assert.deepEqual([result.accept, result.reason, host.sent], [false, 'not-running', ['ping']]);
    }

    // Nesk answered the ping and went away before the download: queued, and still the browser's.
    host = fakeHost({ping: {status: 'ok'}, download: {status: 'queued'}}, withoutHandler);
    result = await decideDownload(nesk, download, host);
    assert.deepEqual([result.accept, result.reason, host.sent], [false, 'no-handler', ['ping', 'download']]);
});

test('no host, no access, no answer in time: the browser keeps the download', async () => {
    for (const kind of ['host-missing', 'forbidden', 'timeout', 'host-exited']) {
        const host = fakeHost({download: new NativeError(kind, kind)});
        const result = await decideDownload(normalizeSettings({}), {action: 'download', url: 'u'}, host);
        assert.deepEqual([result.accept, result.outcome, result.reason], [false, 'error', kind]);
    }
});

function capture(host, settings = {}, now = () => 1000) {
    const local = memoryArea();
    local.data.settings = settings;
    const ledger = new Ledger(memoryArea(), local, now);
    const bypass = new Bypass(now);
    return {
        ledger,
        bypass,
        capture: new Capture({host, ledger, settingsArea: local, bypass, userAgent: 'UA',
                              details: async (candidate) => ({cookies: 'c=1', referer: candidate.referer})}),
    };
}

test('one decision per URL: a second offer within the window follows the first, unasked', async () => {
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    const sent = [];
    const host = {request: async (message) => { sent.push(message); await gate; return {status: 'added'}; },
                  info: async () => withHandler};
    const {capture: c} = capture(host);
    const candidate = {url: 'https://x.example/a.zip', filename: 'a.zip', referer: 'https://x.example/', state: 'in_progress'};
    const first = c.decide(candidate);
    const second = c.decide(candidate);  // a double click, or Firefox's second path
    release();
    const [a, b] = await Promise.all([first, second]);
    assert.equal(sent.length, 1);
    assert.deepEqual(sent[0], {action: 'download', url: candidate.url, filename: 'a.zip',
                               referer: 'https://x.example/', cookies: 'c=1', userAgent: 'UA'});
    assert.deepEqual([a.accept, b.accept, b.reason], [true, true, 'duplicate']);
});

test('the window ends: the same URL later is a new download', async () => {
    let clock = 1000;
    const host = fakeHost({download: {status: 'added'}});
    const {capture: c} = capture(host, {}, () => clock);
    await c.decide({url: 'https://x.example/a'});
    clock += 10_000;
    await c.decide({url: 'https://x.example/a'});
    assert.deepEqual(host.sent, ['download', 'download']);
});

test('cookies are left out when the user says so; the bypass key is used up by one download', async () => {
    const host = fakeHost({download: {status: 'added'}});
    const sent = [];
    host.request = async (message) => { sent.push(message); return {status: 'added'}; };
    const {capture: c, bypass, ledger} = capture(host, {sendCookies: false});
    await c.decide({url: 'https://x.example/1'});
    assert.equal('cookies' in sent[0], false);

    bypass.note('https://x.example/2');
    bypass.note('https://x.example/2');  // mousedown and click of one press
    const skipped = await c.decide({url: 'https://x.example/2'});
    assert.deepEqual([skipped.accept, skipped.reason], [false, 'bypass']);
    const next = await c.decide({url: 'https://x.example/2'});
    assert.equal(next.accept, true);
    const history = await ledger.history();
    assert.deepEqual(history.map((entry) => entry.reason), ['added', 'bypass', 'added']);
});
