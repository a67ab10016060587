// SPDX-License-Identifier: MIT
// Firefox's second net: a download that appears with no page load held first (the browser's
// own "Save Link As", a script). Headless Firefox cannot be made to start one, so the browser's
// API is played here.
import assert from 'node:assert/strict';
import test from 'node:test';

import {registerFirefox} from '../../extension/lib/firefox_downloads.js';
import {Ledger} from '../../extension/lib/ledger.js';
import {memoryArea} from './memory_area.mjs';


function firefox(item) {
    const listeners = {};
    const calls = [];
    const call = (name) => async (arg) => { calls.push(name); return arg; };
    const event = (name) => ({addListener: (listener) => { listeners[name] = listener; }});
    const api = {
        runtime: {id: 'ours'},
        webRequest: {onBeforeSendHeaders: event('sent'), onHeadersReceived: event('headers')},
        downloads: {
            onCreated: event('created'),
            search: async () => [item],
            cancel: call('cancel'), erase: call('erase'), removeFile: call('removeFile'),
        },
    };
    return {api, listeners, calls};
}

const ITEM = {id: 7, url: 'https://files.example/a.iso', filename: '/home/u/Downloads/a.iso',
              referrer: 'https://files.example/', mime: 'application/x-iso9660-image',
              fileSize: 100, totalBytes: 100, state: 'in_progress', exists: true,
              startTime: '2026-12-20T10:00:00Z', cookieStoreId: 'firefox-container-2'};

const CASES = [
    {name: 'Nesk takes it: the browser\'s copy is cancelled and erased',
     accept: true, item: ITEM, calls: ['cancel', 'erase']},
    {name: 'Nesk took it after the browser finished: the file is removed too',
     accept: true, item: {...ITEM, state: 'complete'}, calls: ['cancel', 'removeFile', 'erase']},
    {name: 'Nesk does not take it: the browser keeps it untouched',
     accept: false, item: ITEM, calls: []},
    {name: 'its page load was given back already: not asked twice',
     accept: true, item: ITEM, givenBack: true, asked: 0, calls: []},
];

for (const row of CASES) {
    test(`a download that appears: ${row.name}`, async () => {
        const {api, listeners, calls} = firefox(row.item);
        const asked = [];
        const capture = {decide: async (candidate) => { asked.push(candidate); return {accept: row.accept}; }};
        const session = memoryArea();
        const ledger = new Ledger(session, memoryArea());
        if (row.givenBack) {
            ledger.remember(row.item.url, {accept: false});
        }
        registerFirefox(api, {capture, ledger});
        listeners.created(row.item);
        await new Promise((resolve) => setTimeout(resolve, 20));
        assert.equal(asked.length, row.asked ?? 1);
        if (asked.length) {
            // The container's cookie store, the browser's own name for the file.
            assert.equal(asked[0].storeId, 'firefox-container-2');
            assert.equal(asked[0].filename, 'a.iso');
            assert.equal(asked[0].referer, 'https://files.example/');
        }
        assert.deepEqual(calls, row.calls);
        assert.deepEqual(Object.keys(session.data), []);  // nothing left in flight
    });
}
