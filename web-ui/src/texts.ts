// Every visible text of the page in English and Japanese. Texts that read the same in
// both languages ("SAN", "UUID: ", the error prefix) are still listed twice so that the
// table stays the one place to look.

export type Language = string;

const en = {
  bannerTitle: 'BrindleMoors End Utility',

  eulaTitle: 'End User License Agreement',
  eulaInstruction: 'Please read and agree to the license agreement to continue.',
  eulaDecline: 'I Do Not Agree',
  eulaAccept: 'I Agree',
  eulaQuestion: 'The application will close if you decline. Are you sure?',
  eulaBack: 'Cancel',
  eulaQuit: 'Quit',
  eulaLoadFailed: 'The license agreement could not be loaded: ',
  eulaRetry: 'Retry',

  registrationTitle: 'Registration Required',
  registrationHint: 'Please register before starting the daemon',
  endNameLabel: 'End Name',
  endNamePlaceholder: 'e.g. Office PC',
  endpointLabel: 'Authorization Manager Endpoint',
  protectionCodeLabel: 'Protection Code',
  protectionCodePlaceholder: 'Protection code from authorization manager',
  registerButton: 'Register',

  statusTitle: 'Status',
  daemonLabel: 'Daemon',
  startTooltip: 'Start',
  stopTooltip: 'Stop',
  registrationLabel: 'Registration',
  edgeLabel: 'Edge Connection',
  nameLine: 'Name: ',
  uuidLine: 'UUID: ',
  authLine: 'Auth: ',
  edgeEndpointLine: 'Edge EP: ',
  certValidLine: 'Cert Valid: ',
  daemonRunning: 'Running',
  daemonNotRunning: 'Not Running',
  daemonNotInstalled: 'Not Installed',
  daemonUnknown: 'Unknown',
  registered: 'Registered',
  notRegistered: 'Not Registered',
  edgeConnected: 'Connected',
  edgeDisconnected: 'Disconnected',

  statsTitle: 'Channel Session Statistics',
  statsItem: 'Item',
  statsValue: 'Value',
  statsSessions: 'Active Sessions',
  statsSent: 'Total Bytes Sent',
  statsReceived: 'Total Bytes Received',
  notRunningNote: 'Daemon is not running. No live data available.',

  endsTitle: 'Reachable Ends',
  endsEmpty: 'No reachable ends.',
  copyTooltip: 'Copy',

  updateTitle: 'Software Update',
  updateInstalling: 'Installing version ',
  updateInstallerNote: 'The installer is running. Keep this utility open until it has finished.',
  updateComplete: 'The update is complete. Installed version: ',
  updateReopenNote:
    'This window is still running the previous version. Close this utility and open it again to use the new version.',
  updateRestartNote: 'Restart the computer to complete the update, then open this utility again.',
  updateFailed: 'Update failed: ',
  updateUpToDate: 'This is the latest version.',
  updateOffer: 'A new version is available: ',
  updateCurrent: 'current',
  updateSecurity: 'Security update',
  updateNotes: 'Release notes: ',
  updateButton: 'Update',
  updateConfirm: 'The update will be installed. Active channels will be interrupted. Continue?',
  updateInstallButton: 'Install',
  updateCancel: 'Cancel',
  updateProgress: 'Downloading and verifying…',
  updateCheckFailed: 'Could not check for updates: ',
  updateChecking: 'Checking for updates…',

  versionTitle: 'Version Information',
  versionApp: 'App Version',
  versionOs: 'Operating System',
  versionArch: 'Architecture',
  manualButton: 'Open User Manual',

  configTitle: 'Advanced Configuration',
  configLabel: 'Target Networks (CIDR notation)',
  configRemove: 'Remove',
  configAdd: 'Add Network',
  configSave: 'Save',
  configSaved: '✓ Saved. Restart the daemon for changes to take effect.',
  configFailedPrefix: '✗ ',

  unknownError: 'Unknown error',

  modulesTitle: 'Software Modules and Licenses',
  modulesPackage: 'Package',
  modulesLicense: 'License',

  completeTitle: 'Registration Complete',
  completeQuestion: 'Would you like to start the daemon now?',
  completeStart: 'Start Now',
  completeLater: 'Later',

  certTitle: 'Untrusted Server Certificate',
  certQuestion:
    'The Authorization Manager presented an untrusted certificate. Do you want to accept it?',
  certIssuer: 'Issuer',
  certCommonName: 'Common Name',
  certSan: 'SAN',
  certValidFrom: 'Valid From',
  certValidTo: 'Valid To',
  certHashAlgorithm: 'Hash Algorithm',
  certFingerprint: 'SHA-256 Fingerprint',
  certFingerprintHint: 'Compare the fingerprint with the one your administrator gave you.',
  certAccept: 'Accept',
  certDeny: 'Deny',
};

export type TextKey = keyof typeof en;

const ja: Record<TextKey, string> = {
  bannerTitle: 'BrindleMoors End ユーティリティ',

  eulaTitle: '使用許諾契約',
  eulaInstruction: '続行するには使用許諾契約をお読みいただき、同意してください。',
  eulaDecline: '同意しない',
  eulaAccept: '同意する',
  eulaQuestion: '同意しない場合、アプリケーションは終了します。よろしいですか？',
  eulaBack: '戻る',
  eulaQuit: '終了する',
  eulaLoadFailed: '使用許諾契約を読み込めませんでした: ',
  eulaRetry: '再試行',

  registrationTitle: '登録が必要です',
  registrationHint: 'デーモンを起動するにはまず登録してください',
  endNameLabel: 'End 名',
  endNamePlaceholder: '例: オフィス PC',
  endpointLabel: '認可マネージャーエンドポイント',
  protectionCodeLabel: '保護コード',
  protectionCodePlaceholder: '認可マネージャーから提供された保護コード',
  registerButton: '登録',

  statusTitle: 'ステータス',
  daemonLabel: 'デーモン',
  startTooltip: '開始',
  stopTooltip: '停止',
  registrationLabel: '登録',
  edgeLabel: 'エッジ接続',
  nameLine: '名前: ',
  uuidLine: 'UUID: ',
  authLine: '認証: ',
  edgeEndpointLine: 'エッジEP: ',
  certValidLine: '証明書有効期間: ',
  daemonRunning: '稼働中',
  daemonNotRunning: '停止中',
  daemonNotInstalled: '未インストール',
  daemonUnknown: '不明',
  registered: '登録済み',
  notRegistered: '未登録',
  edgeConnected: '接続済み',
  edgeDisconnected: '未接続',

  statsTitle: 'チャンネルセッション統計',
  statsItem: '項目',
  statsValue: '値',
  statsSessions: 'アクティブセッション数',
  statsSent: '合計送信バイト数',
  statsReceived: '合計受信バイト数',
  notRunningNote: 'デーモンが起動していません。データを取得できません。',

  endsTitle: '到達可能なEnd',
  endsEmpty: '到達可能なEndがありません。',
  copyTooltip: 'コピー',

  updateTitle: 'ソフトウェア更新',
  updateInstalling: 'インストール中のバージョン: ',
  updateInstallerNote:
    'インストーラーを実行しています。完了するまでこのユーティリティを開いたままにしてください。',
  updateComplete: '更新が完了しました。インストールしたバージョン: ',
  updateReopenNote:
    'このウィンドウは以前のバージョンのまま動作しています。新しいバージョンを使うには、このユーティリティを閉じて開き直してください。',
  updateRestartNote:
    '更新を完了するにはコンピューターを再起動し、その後このユーティリティを開き直してください。',
  updateFailed: '更新に失敗しました: ',
  updateUpToDate: '最新のバージョンです。',
  updateOffer: '新しいバージョンがあります: ',
  updateCurrent: '現在',
  updateSecurity: 'セキュリティ更新',
  updateNotes: 'リリースノート: ',
  updateButton: '更新',
  updateConfirm: '更新をインストールします。通信中のチャンネルは切断されます。続行しますか？',
  updateInstallButton: 'インストールする',
  updateCancel: 'キャンセル',
  updateProgress: 'ダウンロードして検証しています…',
  updateCheckFailed: '更新を確認できませんでした: ',
  updateChecking: '更新を確認しています…',

  versionTitle: 'バージョン情報',
  versionApp: 'アプリバージョン',
  versionOs: 'オペレーティングシステム',
  versionArch: 'アーキテクチャ',
  manualButton: 'ユーザーマニュアルを開く',

  configTitle: '詳細設定',
  configLabel: 'ターゲットネットワーク (CIDR表記)',
  configRemove: '削除',
  configAdd: 'ネットワーク追加',
  configSave: '保存',
  configSaved: '✓ 保存しました。変更を有効にするにはデーモンを再起動してください。',
  configFailedPrefix: '✗ ',

  unknownError: 'Unknown error',

  modulesTitle: 'ソフトウェアモジュールとライセンス',
  modulesPackage: 'パッケージ',
  modulesLicense: 'License',

  completeTitle: '登録が完了しました',
  completeQuestion: 'デーモンを今すぐ起動しますか？',
  completeStart: '起動する',
  completeLater: '後で',

  certTitle: '信頼されていないサーバー証明書',
  certQuestion: '認可マネージャーが信頼されていない証明書を提示しました。受け入れますか？',
  certIssuer: '発行者',
  certCommonName: 'コモンネーム',
  certSan: 'SAN',
  certValidFrom: '有効期間開始',
  certValidTo: '有効期間終了',
  certHashAlgorithm: 'ハッシュアルゴリズム',
  certFingerprint: 'SHA-256 フィンガープリント',
  certFingerprintHint: 'フィンガープリントを管理者から伝えられた値と照合してください。',
  certAccept: '承認',
  certDeny: '拒否',
};

export const TEXTS: Record<'en' | 'ja', Record<TextKey, string>> = { en, ja };

/** The language selector's choices, each named in its own language. */
export const LANGUAGE_OPTIONS = [
  ['en', 'English'],
  ['ja', '日本語'],
] as const;

/** "ja" exactly selects Japanese; every other value shows English. */
export function isJapanese(language: Language): boolean {
  return language === 'ja';
}

export function text(language: Language, key: TextKey): string {
  return TEXTS[isJapanese(language) ? 'ja' : 'en'][key];
}

/** The text function bound to one language, as the components use it. */
export type Texts = (key: TextKey) => string;

export function textsFor(language: Language): Texts {
  return (key) => text(language, key);
}
