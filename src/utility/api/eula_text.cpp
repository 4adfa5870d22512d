// The licence agreement shown before first use, in English and then in Japanese.
#include "utility/api/licence_routes.h"

namespace bm::utility {

// The view points into a string literal, which lasts as long as the program, so a caller may keep
// it without copying. Its size counts bytes, not characters: each Japanese character here takes
// several bytes in UTF-8.
std::string_view eula_text() {
  // The raw literal keeps line breaks and quotes as typed, so a backslash in the text would be
  // shown and not read as an escape. The text starts right after the opening parenthesis, without
  // a blank first line, and ends with a line break. A closing parenthesis directly followed by a
  // double quote would end the literal early. The quoted word in section 1 has them the other way
  // round, quote first, and so does no harm. Keep to that order when editing the wording.
  return R"(BrindleMoors End Software Licence Agreement

(The Japanese version of this agreement follows the English version.)

1. Scope
This agreement governs your use of BrindleMoors End, consisting of the end agent, the
daemon and the utility, together with their documentation (the "Software"). By
installing or using the Software you agree to this agreement.

2. Licence
You may install and use the Software on computers that you own or control, solely to
connect them to a channel network operated by you or on your behalf.

3. Restrictions
You may not sell, rent, lend or sublicense the Software, and you may not remove any
notice of ownership from it. You may not use the Software to access networks or
services without the permission of their operators.

4. Data
The Software sends to the Authorization Manager you name the information needed to
register this computer and to authorize its channels: its end name, its certificate
requests and the identifiers of its ends and channels.

5. Updates
The Software may check for updates and, with your consent, install them. Updates are
covered by this agreement unless they come with their own terms.

6. No warranty
The Software is provided "as is", without warranty of any kind, express or implied,
including fitness for a particular purpose and non-infringement.

7. Limitation of liability
To the extent permitted by law, the authors and distributors of the Software are not
liable for any damages arising from the use of, or the inability to use, the Software.

8. Termination
This licence ends automatically if you fail to comply with it. You must then remove the
Software from your computers.

----------------------------------------------------------------------

BrindleMoors End ソフトウェア使用許諾契約書

1. 適用範囲
本契約は、エンドエージェント、デーモンおよびユーティリティならびにその文書から成る
BrindleMoors End（以下「本ソフトウェア」）の使用に適用されます。本ソフトウェアを
インストールまたは使用することにより、お客様は本契約に同意したものとみなされます。

2. 使用許諾
お客様は、ご自身が所有または管理するコンピューターに本ソフトウェアをインストールし、
お客様またはお客様のために運用されるチャネルネットワークへ接続する目的に限り、
使用することができます。

3. 制限事項
お客様は、本ソフトウェアを販売、賃貸、貸与または再許諾してはならず、本ソフトウェアから
権利表示を削除してはなりません。また、運用者の許可なくネットワークまたはサービスに
アクセスするために本ソフトウェアを使用してはなりません。

4. データ
本ソフトウェアは、お客様が指定する Authorization Manager に対し、このコンピューターの
登録およびチャネルの認可に必要な情報（エンド名、証明書要求、エンドおよびチャネルの
識別子）を送信します。

5. 更新
本ソフトウェアは更新の有無を確認し、お客様の同意を得て更新をインストールすることが
あります。更新に独自の条件が付されていない限り、更新にも本契約が適用されます。

6. 無保証
本ソフトウェアは「現状のまま」提供され、特定目的への適合性および権利非侵害を含め、
明示または黙示を問わずいかなる保証もありません。

7. 責任の制限
法令で認められる範囲において、本ソフトウェアの作成者および頒布者は、本ソフトウェアの
使用または使用不能から生じるいかなる損害についても責任を負いません。

8. 終了
お客様が本契約に違反した場合、本使用許諾は自動的に終了します。その場合、お客様は
本ソフトウェアをコンピューターから削除しなければなりません。
)";
}

}  // namespace bm::utility
