// SPDX-License-Identifier: MIT
// The cookies and referer of a download, read from the browser: the tab's own cookie store
// (a private window's, a container's) and the partition of the page the user was on.

import {cleanReferer, cookieHeader} from './request.js';

function siteOf(url) {
    try {
        const {protocol, hostname} = new URL(url);
        return `${protocol}//${hostname.split('.').slice(-2).join('.')}`;
    } catch (_) {
        return '';
    }
}

async function lookUp(cookies, query) {
    try {
        return await cookies.getAll(query);
    } catch (_) {
        return [];  // an option this browser does not know, or a store that is gone
    }
}

export function pageDetails(api) {
    return async (candidate, settings) => {
        const referer = cleanReferer(candidate.referer, candidate.pageUrl);
        if (!settings.sendCookies || !api.cookies) {
            return {cookies: '', referer};
        }
        const query = {url: candidate.finalUrl || candidate.url};
        if (candidate.storeId) {
            query.storeId = candidate.storeId;
        }
        if (candidate.cookieHeader) {
            return {cookies: candidate.cookieHeader, referer};  // what the browser sent itself
        }
        const topLevelSite = siteOf(referer);
        const lookups = await Promise.all([
            lookUp(api.cookies, query),
            topLevelSite ? lookUp(api.cookies, {...query, partitionKey: {topLevelSite}}) : [],
        ]);
        return {cookies: cookieHeader(lookups.flat()), referer};
    };
}
