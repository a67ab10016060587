// SPDX-License-Identifier: MIT
import assert from 'node:assert/strict';
import test from 'node:test';

import {cleanReferer, cookieHeader, downloadMessage, filenameFromContentDisposition, filenameFromUrl,
        isDownloadResponse} from '../../extension/lib/request.js';

test('the referer is the first web page, never an extension page or about:blank', () => {
    assert.equal(cleanReferer('chrome-extension://abc/popup.html', 'https://site.example/page#top'),
                 'https://site.example/page');
    assert.equal(cleanReferer('about:blank', 'moz-extension://x/y', 'data:text/html,x'), '');
    assert.equal(cleanReferer('https://user:pw@site.example/p?q=1'), 'https://site.example/p?q=1');
    assert.equal(cleanReferer(undefined, ''), '');
});

test('cookies: one header, each cookie once, longer paths first, nameless ones as their value', () => {
    const cookies = [
        {name: 'a', value: '1', domain: 'x.example', path: '/'},
        {name: 'b', value: '2', domain: 'x.example', path: '/files'},
        {name: 'a', value: '1', domain: 'x.example', path: '/'},  // the partitioned lookup's copy
        {name: '', value: 'bare', domain: 'x.example', path: '/'},
    ];
    assert.equal(cookieHeader(cookies), 'b=2; a=1; bare');
    assert.equal(cookieHeader([]), '');
    assert.equal(cookieHeader(undefined), '');
});

test('file names from Content-Disposition: filename* first, quotes and paths handled', () => {
    const cases = [
        ['attachment; filename="report.pdf"', 'report.pdf'],
        ['attachment; filename=plain.txt', 'plain.txt'],
        ["attachment; filename=\"fallback.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt", '€ rates.txt'],
        ["attachment; filename*=iso-8859-1'en'%E4.txt", 'ä.txt'],
        ['attachment; filename="a \\"quoted\\" name.zip"', 'a "quoted" name.zip'],
        ['attachment; filename="../../etc/passwd"', 'passwd'],
        ["attachment; filename*=UTF-8''%FF%FE; filename=ok.bin", 'ok.bin'],  // bad UTF-8 falls back
        ['attachment', ''],
        [undefined, ''],
    ];
    for (const [header, expected] of cases) {
        assert.equal(filenameFromContentDisposition(header), expected, String(header));
    }
    assert.equal(filenameFromUrl('https://x.example/dir/na%20me.iso?x=1'), 'na me.iso');
    assert.equal(filenameFromUrl('https://x.example/'), '');
});

test('a page load is a download when it is an attachment or of a type the browser does not show', () => {
    const response = (statusCode, headers) => ({
        statusCode, responseHeaders: Object.entries(headers).map(([name, value]) => ({name, value}))});
    const cases = [
        [response(200, {'Content-Disposition': 'attachment; filename=a.txt', 'Content-Type': 'text/plain'}), true],
        [response(200, {'content-type': 'application/zip'}), true],
        [response(200, {'content-type': 'application/octet-stream'}), true],
        [response(200, {'content-type': 'text/html; charset=utf-8'}), false],
        [response(200, {'content-type': 'application/pdf'}), false],
        [response(200, {'content-type': 'image/svg+xml'}), false],
        [response(200, {'content-type': 'application/atom+xml'}), false],
        [response(200, {}), false],
        [response(302, {'content-type': 'application/zip'}), false],
        [response(404, {'Content-Disposition': 'attachment'}), false],
        [response(200, {'Content-Disposition': 'inline', 'Content-Type': 'video/mp4'}), false],
    ];
    for (const [details, expected] of cases) {
        assert.equal(isDownloadResponse(details), expected, JSON.stringify(details));
    }
});

test('the download message carries only what is known', () => {
    assert.deepEqual(downloadMessage({url: 'https://x.example/a', filename: '', cookies: 'a=1', fileSize: -1,
                                      mimeType: 'application/zip', userAgent: 'UA'}),
                     {action: 'download', url: 'https://x.example/a', cookies: 'a=1', mimeType: 'application/zip',
                      userAgent: 'UA'});
});

test('media by type, or by name where the server gives no useful type; stream pieces are not listed', async () => {
    const {mediaKind, withMedia, MEDIA_PER_TAB} = await import('../../extension/lib/media.js');
    const cases = [
        ['https://x.example/live/index.m3u8', 'application/vnd.apple.mpegurl', 'hls'],
        ['https://x.example/live/index', 'application/x-mpegURL; charset=utf-8', 'hls'],
        ['https://x.example/v/manifest.mpd', '', 'dash'],
        ['https://x.example/v/clip.MP4', 'application/octet-stream', 'video'],
        ['https://x.example/v/clip', 'video/webm', 'video'],
        ['https://x.example/a/song.mp3', '', 'audio'],
        ['https://x.example/live/seg-001.ts', 'video/mp2t', null],
        ['https://x.example/v/chunk-3.m4s', 'video/iso.segment', null],
        ['https://x.example/page.html', 'text/html', null],
        ['https://x.example/clip.mp4', 'text/html', null],  // the server says it is a page
        ['not a url', 'video/mp4', null],
    ];
    for (const [url, type, expected] of cases) {
        assert.equal(mediaKind(url, type), expected, `${url} ${type}`);
    }
    let list = [];
    for (let n = 0; n < MEDIA_PER_TAB + 5; n += 1) {
        list = withMedia(list, {url: `https://x.example/${n}.mp4`});
    }
    list = withMedia(list, {url: `https://x.example/${MEDIA_PER_TAB}.mp4`, kind: 'again'});
    assert.equal(list.length, MEDIA_PER_TAB);
    assert.equal(list.at(-1).kind, 'again');
    assert.equal(new Set(list.map((entry) => entry.url)).size, MEDIA_PER_TAB);
});
