// SPDX-License-Identifier: MIT
import assert from 'node:assert/strict';
import test from 'node:test';

import {reconcile} from '../../extension/lib/chromium_downloads.js';
import {Ledger} from '../../extension/lib/ledger.js';
import {memoryArea} from './memory_area.mjs';


// A worker that stopped halfway left notes; the next start finishes what was decided and gives
// back the rest, and forgets every note.
test('a restarted worker finishes decided downloads and gives back undecided ones', async () => {
    const items = {
        1: {id: 1, state: 'in_progress', paused: true, exists: false},   // Nesk took it
        2: {id: 2, state: 'in_progress', paused: true, exists: false},   // not decided yet
        3: {id: 3, state: 'in_progress', paused: false, exists: false},  // decided: the browser's
        4: {id: 4, state: 'complete', paused: false, exists: true},      // finished meanwhile
    };
    const calls = [];
    const call = (name) => async (arg) => { calls.push([name, typeof arg === 'object' ? arg.id : arg]); };
    const api = {downloads: {
        search: async ({id}) => (items[id] ? [items[id]] : []),
        cancel: call('cancel'), erase: call('erase'), removeFile: call('removeFile'), resume: call('resume'),
    }};
    const session = memoryArea({
        'inflight:1': {url: 'u1', accept: true},
        'inflight:2': {url: 'u2'},
        'inflight:3': {url: 'u3', accept: false},
        'inflight:4': {url: 'u4', accept: true},
        'inflight:9': {url: 'gone'},
        other: 1,
    });
    await reconcile(api, new Ledger(session, memoryArea()));
    assert.deepEqual(calls, [['cancel', 1], ['erase', 1], ['resume', 2],
                             ['cancel', 4], ['removeFile', 4], ['erase', 4]]);
    assert.deepEqual(Object.keys(session.data), ['other']);
});
