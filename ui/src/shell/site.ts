// The maker's web addresses that the page names. They must match the program's configuration
// (the updater's manifest address and the legal pages the backend opens).
export const MAKER_SITE = "https://quorvane.app";
export const UPDATE_HOST = "updates.quorvane.app";
export const LICENCE_TERMS_ADDRESS = `${MAKER_SITE}/eula`;
export const PRIVACY_NOTICE_ADDRESS = `${MAKER_SITE}/privacy`;
