// SPDX-License-Identifier: MIT
import assert from 'node:assert/strict';
import test from 'node:test';

import {hostMatches, siteExcluded, skipReason, typeAllowed} from '../../extension/lib/filters.js';
import {normalizeSettings} from '../../extension/lib/settings.js';

test('site patterns: a bare host covers its subdomains, wildcards span the whole host', () => {
    const cases = [
        ['example.com', 'example.com', true],
        ['example.com', 'dl.example.com', true],
        ['example.com', 'badexample.com', false],
        ['*.example.com', 'example.com', false],
        ['*.example.com', 'a.b.example.com', true],
        ['cdn?.example.com', 'cdn1.example.com', true],
        ['cdn?.example.com', 'cdn12.example.com', false],
        ['https://Example.COM:8443/path', 'example.com', true],
        ['127.0.0.1', '127.0.0.1', true],
        ['', 'example.com', false],
        ['a.+b', 'aaab', false],  // regex characters are literal
    ];
    for (const [pattern, host, expected] of cases) {
        assert.equal(hostMatches(pattern, host), expected, `${pattern} vs ${host}`);
    }
});

test('a site is excluded by the page the user was on or by the download host', () => {
    const patterns = ['files.example'];
    assert.ok(siteExcluded(patterns, {pageUrl: 'https://files.example/list', url: 'https://cdn.other/x.zip'}));
    assert.ok(siteExcluded(patterns, {pageUrl: 'https://news.site/', url: 'https://a.files.example/x.zip'}));
    assert.ok(!siteExcluded(patterns, {pageUrl: '', url: 'https://cdn.other/x.zip'}));
});

test('type lists: deny wins, an empty allow list allows all, media types take a wildcard', () => {
    const settings = (allow, deny) => normalizeSettings({allowTypes: allow, denyTypes: deny});
    const cases = [
        [[], [], 'a.zip', '', true],
        [['zip'], [], 'a.ZIP', '', true],
        [['.zip'], [], 'a.iso', '', false],
        [['video/*'], [], 'clip', 'video/mp4; codecs=x', true],
        [[], ['exe'], 'setup.exe', 'application/octet-stream', false],
        [['zip'], ['zip'], 'a.zip', '', false],
        [[], ['application/pdf'], 'paper.pdf', 'application/pdf', false],
        [['zip'], [], 'no-extension', '', false],
    ];
    for (const [allow, deny, filename, mimeType, expected] of cases) {
        assert.equal(typeAllowed(settings(allow, deny), {filename, mimeType}), expected, `${filename} ${allow}/${deny}`);
    }
});

test('skip reasons, in the order a user would ask them', () => {
    const now = 1_000_000;
    const base = {url: 'https://example.com/a.zip', filename: 'a.zip', startTime: now - 100, state: 'in_progress'};
    const on = normalizeSettings({});
    const cases = [
        [on, {}, null],
        [normalizeSettings({enabled: false}), {}, 'disabled'],
        [on, {byExtension: true}, 'own'],
        [on, {url: 'blob:https://example.com/1'}, 'scheme'],
        [on, {url: 'data:text/plain,hi'}, 'scheme'],
        [on, {url: 'file:///etc/passwd'}, 'scheme'],
        [on, {url: 'not a url'}, 'scheme'],
        [on, {method: 'POST'}, 'post'],
        [on, {state: 'complete'}, 'restored'],
        [on, {startTime: now - 60_000}, 'restored'],
        [on, {bypass: true}, 'bypass'],
        [normalizeSettings({excludedSites: ['example.com']}), {}, 'site'],
        [normalizeSettings({denyTypes: ['zip']}), {}, 'type'],
        [normalizeSettings({minSizeBytes: 1000}), {fileSize: 999}, 'size'],
        [normalizeSettings({minSizeBytes: 1000}), {fileSize: 0}, null],  // unknown size: taken
        [normalizeSettings({minSizeBytes: 1000}), {fileSize: 1000}, null],
    ];
    for (const [settings, change, expected] of cases) {
        assert.equal(skipReason(settings, {...base, ...change}, now), expected, JSON.stringify(change));
    }
});

test('stored settings of any shape become a complete, valid set', () => {
    assert.deepEqual(normalizeSettings(null), normalizeSettings({}));
    const odd = normalizeSettings({enabled: 'yes', bypassKey: 'f1', minSizeBytes: -5, whenNotRunning: 'x',
                                   excludedSites: ' A.com, b.com a.com ', denyTypes: [3, 'EXE']});
    assert.equal(odd.enabled, true);
    assert.equal(odd.bypassKey, 'alt');
    assert.equal(odd.minSizeBytes, 0);
    assert.equal(odd.whenNotRunning, 'nesk');
    assert.deepEqual(odd.excludedSites, ['a.com', 'b.com']);
    assert.deepEqual(odd.denyTypes, ['exe']);
});
