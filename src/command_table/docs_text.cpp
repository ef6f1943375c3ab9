// command_table::docs: the texts of the command documentation, in the
// compact form command_table/docs.h describes (one record per "@" line). They
// are read once, at the first COMMAND DOCS; the unit tests read every record
// back and check that each argument grammar parses.
#include <array>

#include "command_table/docs.h"

namespace velmor::command_table::docs {

namespace {

// clang-format off
constexpr std::string_view PART_0 = R"DOCS(
@APPEND | 2.0.0 | O(1). The amortized time complexity is O(1) assuming the appended value is small and the already present value is of any size, since the dynamic string library doubles the free space available on every reallocation. | Appends a string to the value of a key. Creates the key if it doesn't exist.
= key value
@DECR | 1.0.0 | O(1) | Decrements the integer value of a key by one. Uses 0 as initial value if the key doesn't exist.
= key
@DECRBY | 1.0.0 | O(1) | Decrements a number from the integer value of a key. Uses 0 as initial value if the key doesn't exist.
= key decrement:i
@DELEX | 8.4.0 | O(1) for IFEQ and IFNE, O(N) for IFDEQ and IFDNE where N is the length of the string value | Deletes a key, optionally only when its string value or its digest matches a condition.
= key [condition: IFEQ=ifeq-value | IFNE=ifne-value | IFDEQ=ifdeq-digest | IFDNE=ifdne-digest]
@DIGEST | 8.4.0 | O(N) where N is the length of the string value | Returns the hexadecimal XXH3 digest of a string value.
= key
@GET | 1.0.0 | O(1) | Returns the string value of a key.
= key
@GETDEL | 6.2.0 | O(1) | Returns the string value of a key after deleting the key.
= key
@GETEX | 6.2.0 | O(1) | Returns the string value of a key after setting its expiration time.
= key [expiration: EX=seconds:i | PX=milliseconds:i | EXAT=unix-time-seconds:t | PXAT=unix-time-milliseconds:t | PERSIST]
@GETRANGE | 2.4.0 | O(N) where N is the length of the returned string. The complexity is ultimately determined by the returned length, but because creating a substring from an existing string is very cheap, it can be considered O(1) for small strings. | Returns a substring of the string stored at a key.
= key start:i end:i
@GETSET | 1.0.0 | O(1) | Returns the previous string value of a key after setting it to a new value.
= key value
@INCR | 1.0.0 | O(1) | Increments the integer value of a key by one. Uses 0 as initial value if the key doesn't exist.
= key
@INCRBY | 1.0.0 | O(1) | Increments the integer value of a key by a number. Uses 0 as initial value if the key doesn't exist.
= key increment:i
@INCRBYFLOAT | 2.6.0 | O(1) | Increment the floating point value of a key by a number. Uses 0 as initial value if the key doesn't exist.
= key increment:d
@INCREX | 8.10.0 | O(1) | Increments the number stored at a key within optional bounds, saturating or refusing at a bound, and optionally sets the key's expiration time.
= key [increment: BYINT=integer:i | BYFLOAT=float:d] [LBOUND=lower-bound:d] [UBOUND=upper-bound:d] [SATURATE] [ENX]
= [expiration: EX=seconds:i | PX=milliseconds:i | EXAT=unix-time-seconds:t | PXAT=unix-time-milliseconds:t | PERSIST]
@LCS | 7.0.0 | O(N*M) where N and M are the lengths of s1 and s2, respectively | Finds the longest common substring.
= key1:k key2:k@0 [LEN] [IDX] [MINMATCHLEN=min-match-len:i] [WITHMATCHLEN]
@MGET | 1.0.0 | O(N) where N is the number of keys to retrieve. | Atomically returns the string values of one or more keys.
= key...
@MSET | 1.0.1 | O(N) where N is the number of keys to set. | Atomically creates or modifies the string values of one or more keys.
= (data: key value)...
@MSETEX | 8.4.0 | O(N) where N is the number of keys to set. | Atomically sets the string values of one or more keys, optionally only if none or all of them exist, and optionally with an expiration time.
= numkeys:i (data: key value)... [condition: NX | XX]
= [expiration: EX=seconds:i | PX=milliseconds:i | EXAT=unix-time-seconds:t | PXAT=unix-time-milliseconds:t | KEEPTTL]
@MSETNX | 1.0.1 | O(N) where N is the number of keys to set. | Atomically modifies the string values of one or more keys only when all keys don't exist.
= (data: key value)...
@PSETEX | 2.6.0 | O(1) | Sets both string value and expiration time in milliseconds of a key. The key is created if it doesn't exist.
= key milliseconds:i value
@SET | 1.0.0 | O(1) | Sets the string value of a key, ignoring its type. The key is created if it doesn't exist.
= key value [condition: NX{2.6.12} | XX{2.6.12} | IFEQ=ifeq-value{8.4.0} | IFNE=ifne-value{8.4.0} | IFDEQ=ifdeq-digest{8.4.0} | IFDNE=ifdne-digest{8.4.0}]
= [GET{6.2.0}] [expiration: EX=seconds:i{2.6.12} | PX=milliseconds:i{2.6.12} | EXAT=unix-time-seconds:t{6.2.0} | PXAT=unix-time-milliseconds:t{6.2.0} | KEEPTTL{6.0.0}]
+ 2.6.12: Added the `EX`, `PX`, `NX` and `XX` options.
+ 6.0.0: Added the `KEEPTTL` option.
+ 6.2.0: Added the `GET`, `EXAT` and `PXAT` option.
+ 7.0.0: Allowed the `NX` and `GET` options to be used together.
+ 8.4.0: Added the `IFEQ`, `IFNE`, `IFDEQ` and `IFDNE` conditions.
@SETEX | 2.0.0 | O(1) | Sets the string value and expiration time of a key. Creates the key if it doesn't exist.
= key seconds:i value
@SETNX | 1.0.0 | O(1) | Set the string value of a key only when the key doesn't exist.
= key value
@SETRANGE | 2.2.0 | O(1), not counting the time taken to copy the new string in place. Usually, this string is very small so the amortized complexity is O(1). Otherwise, complexity is O(M) with M being the length of the value argument. | Overwrites a part of a string value with another by an offset. Creates the key if it doesn't exist.
= key offset:i value
@STRLEN | 2.2.0 | O(1) | Returns the length of a string value.
= key
@SUBSTR | 1.0.0 | O(N) where N is the length of the returned string. The complexity is ultimately determined by the returned length, but because creating a substring from an existing string is very cheap, it can be considered O(1) for small strings. | Returns a substring from a string value.
= key start:i end:i
@BITCOUNT | 2.6.0 | O(N) | Counts the number of set bits (population counting) in a string.
= key [range: start:i end:i [unit: BYTE | BIT]{7.0.0}]
+ 7.0.0: Added the `BYTE|BIT` option.
@BITFIELD | 3.2.0 | O(1) for each subcommand specified | Performs arbitrary bitfield integer operations on strings.
= key [operation: (GET=get-block: encoding offset:i) | (write: [OVERFLOW=overflow-block: WRAP | SAT | FAIL] (write-operation: (SET=set-block: encoding offset:i value:i) | (INCRBY=incrby-block: encoding offset:i increment:i)))]...
@BITFIELD_RO | 6.0.0 | O(1) for each subcommand specified | Performs arbitrary read-only bitfield integer operations on strings.
= key [GET=get-block: encoding offset:i]**
@BITOP | 2.6.0 | O(N) | Performs bitwise operations on multiple strings, and stores the result.
= (operation: AND | OR | XOR | NOT | DIFF{8.2.0} | DIFF1{8.2.0} | ANDOR{8.2.0} | ONE{8.2.0}) destkey:k key...
+ 8.2.0: Added the `DIFF`, `DIFF1`, `ANDOR` and `ONE` operations.
@BITPOS | 2.8.7 | O(N) | Finds the first set (1) or clear (0) bit in a string.
= key bit:i [range: start:i [end-unit-block: end:i [unit: BYTE | BIT]{7.0.0}]]
+ 7.0.0: Added the `BYTE|BIT` option.
@GETBIT | 2.2.0 | O(1) | Returns a bit value by offset.
= key offset:i
@SETBIT | 2.2.0 | O(1) | Sets or clears the bit at offset of the string value. Creates the key if it doesn't exist.
= key offset:i value:i
@PFADD | 2.8.9 | O(1) to add every element. | Adds elements to a HyperLogLog key. Creates the key if it doesn't exist.
= key [element...]
@PFCOUNT | 2.8.9 | O(1) with a very small average constant time when called with a single key. O(N) with N being the number of keys, and much bigger constant times, when called with multiple keys. | Returns the approximated cardinality of the set(s) observed by the HyperLogLog key(s).
= key...
@PFDEBUG | 2.8.9 | N/A | Internal commands for debugging HyperLogLog values.
= subcommand key
! doc_flags syscmd
@PFMERGE | 2.8.9 | O(N) to merge N HyperLogLogs, but with high constant times. | Merges one or more HyperLogLog values into a single key.
= destkey:k [sourcekey:k...]
@PFSELFTEST | 2.8.9 | N/A | An internal command for testing HyperLogLog values.
! doc_flags syscmd
@COPY | 6.2.0 | O(N) worst case for collections, where N is the number of nested items. O(1) for string values. | Copies the value of a key to a new key.
= source:k destination:k [DB=destination-db:i] [REPLACE]
@DEL | 1.0.0 | O(N) where N is the number of keys that will be removed. When a key to remove holds a value other than a string, the individual complexity for this key is O(M) where M is the number of elements in the list, set, sorted set or hash. Removing a single key that holds a string value is O(1). | Deletes one or more keys.
= key...
@DUMP | 2.6.0 | O(1) to access the key and additional O(N*M) to serialize it, where N is the number of Redis objects composing the value and M their average size. For small string values the time complexity is thus O(1)+O(1*M) where M is small, so simply O(1). | Returns a serialized representation of the value stored at a key.
= key
@EXISTS | 1.0.0 | O(N) where N is the number of keys to check. | Determines whether one or more keys exist.
= key...
+ 3.0.3: Accepts multiple `key` arguments.
@EXPIRE | 1.0.0 | O(1) | Sets the expiration time of a key in seconds.
= key seconds:i [condition: NX | XX | GT | LT]{7.0.0}
+ 7.0.0: Added options: `NX`, `XX`, `GT` and `LT`.
@EXPIREAT | 1.2.0 | O(1) | Sets the expiration time of a key to a Unix timestamp.
= key unix-time-seconds:t [condition: NX | XX | GT | LT]{7.0.0}
+ 7.0.0: Added options: `NX`, `XX`, `GT` and `LT`.
@EXPIRETIME | 7.0.0 | O(1) | Returns the expiration time of a key as a Unix timestamp.
= key
@KEYS | 1.0.0 | O(N) with N being the number of keys in the database, under the assumption that the key names in the database and the given pattern have limited length. | Returns all key names that match a pattern.
= pattern
@MIGRATE | 2.6.0 | This command actually executes a DUMP+DEL in the source instance, and a RESTORE in the target instance. See the pages of these commands for time complexity. Also an O(N) data transfer between the two instances is performed. | Atomically transfers a key from one instance to another.
= host port:i (key-selector: key@0 | EMPTY_STRING) destination-db:i timeout:i [COPY{3.0.0}] [REPLACE{3.0.0}]
= [authentication: AUTH=password{4.0.7} | (AUTH2=auth2: username password){6.0.0}] [KEYS=keys:k@1{3.0.6}...]
+ 3.0.0: Added the `COPY` and `REPLACE` options.
+ 3.0.6: Added the `KEYS` option.
+ 4.0.7: Added the `AUTH` option.
+ 6.0.0: Added the `AUTH2` option.
@MOVE | 1.0.0 | O(1) | Moves a key to another database.
= key db:i
@OBJECT | 2.2.3 | Depends on subcommand. | A container for object introspection commands.
@OBJECT|ENCODING | 2.2.3 | O(1) | Returns the internal encoding of an object.
= key
@OBJECT|FREQ | 4.0.0 | O(1) | Returns the logarithmic access frequency counter of an object.
= key
@OBJECT|HELP | 6.2.0 | O(1) | Returns helpful text about the different subcommands.
@OBJECT|IDLETIME | 2.2.3 | O(1) | Returns the time since the last access to an object.
= key
@OBJECT|REFCOUNT | 2.2.3 | O(1) | Returns the reference count of a value of a key.
= key
@PERSIST | 2.2.0 | O(1) | Removes the expiration time of a key.
= key
@PEXPIRE | 2.6.0 | O(1) | Sets the expiration time of a key in milliseconds.
= key milliseconds:i [condition: NX | XX | GT | LT]{7.0.0}
+ 7.0.0: Added options: `NX`, `XX`, `GT` and `LT`.
@PEXPIREAT | 2.6.0 | O(1) | Sets the expiration time of a key to a Unix milliseconds timestamp.
= key unix-time-milliseconds:t [condition: NX | XX | GT | LT]{7.0.0}
+ 7.0.0: Added options: `NX`, `XX`, `GT` and `LT`.
@PEXPIRETIME | 7.0.0 | O(1) | Returns the expiration time of a key as a Unix milliseconds timestamp.
= key
@PTTL | 2.6.0 | O(1) | Returns the expiration time in milliseconds of a key.
= key
+ 2.8.0: Added the -2 reply.
@RANDOMKEY | 1.0.0 | O(1) | Returns a random key name from the database.
@RENAME | 1.0.0 | O(1) | Renames a key and overwrites the destination.
= key newkey:k
+ 3.2.0: The command no longer returns an error when source and destination names are the same.
@RENAMENX | 1.0.0 | O(1) | Renames a key only when the target key name doesn't exist.
= key newkey:k
@RESTORE | 2.6.0 | O(1) to create the new key and additional O(N*M) to reconstruct the serialized value, where N is the number of Redis objects composing the value and M their average size. For small string values the time complexity is thus O(1)+O(1*M) where M is small, so simply O(1). However for sorted set values the complexity is O(N*M*log(N)) because inserting values into sorted sets is O(log(N)). | Creates a key from the serialized representation of a value.
= key ttl:i serialized-value [REPLACE{3.0.0}] [ABSTTL{5.0.0}] [IDLETIME=seconds:i{5.0.0}] [FREQ=frequency:i{5.0.0}]
+ 3.0.0: Added the `REPLACE` modifier.
+ 5.0.0: Added the `ABSTTL` modifier.
+ 5.0.0: Added the `IDLETIME` and `FREQ` options.
@SCAN | 2.8.0 | O(1) for every call. O(N) for a complete iteration, including enough command calls for the cursor to return back to 0. N is the number of elements inside the collection. | Iterates over the key names in the database.
= cursor:i [MATCH=pattern] [COUNT=count:i] [TYPE=type{6.0.0}]
+ 6.0.0: Added the `TYPE` subcommand.
@SORT | 1.0.0 | O(N+M*log(M)) where N is the number of elements in the list or set to sort, and M the number of returned elements. When the elements are not sorted, complexity is O(N). | Sorts the elements in a list, a set, or a sorted set, optionally storing the result.
= key [BY=by-pattern:p@1] [LIMIT=limit: offset:i count:i] [GET=get-pattern:p@1**] [order: ASC | DESC] [SORTING=ALPHA] [STORE=destination:k@2]
@SORT_RO | 7.0.0 | O(N+M*log(M)) where N is the number of elements in the list or set to sort, and M the number of returned elements. When the elements are not sorted, complexity is O(N). | Returns the sorted elements of a list, a set, or a sorted set.
= key [BY=by-pattern:p@1] [LIMIT=limit: offset:i count:i] [GET=get-pattern:p@1**] [order: ASC | DESC] [SORTING=ALPHA]
@TOUCH | 3.2.1 | O(N) where N is the number of keys that will be touched. | Returns the number of existing keys out of those specified after updating the time they were last accessed.
= key...
@TTL | 1.0.0 | O(1) | Returns the expiration time in seconds of a key.
= key
+ 2.8.0: Added the -2 reply.
@TYPE | 1.0.0 | O(1) | Determines the type of value stored at a key.
= key
@UNLINK | 4.0.0 | O(1) for each key removed regardless of its size. Then the command does O(N) work in a different thread in order to reclaim memory, where N is the number of allocations the deleted objects where composed of. | Asynchronously deletes one or more keys.
= key...
@WAIT | 3.0.0 | O(1) | Blocks until the asynchronous replication of all preceding write commands sent by the connection is completed.
= numreplicas:i timeout:i
@WAITAOF | 7.2.0 | O(1) | Blocks until all of the preceding write commands sent by the connection are written to the append-only file of the master and/or replicas.
= numlocal:i numreplicas:i timeout:i

@BLMOVE | 6.2.0 | O(1) | Pops an element from a list, pushes it to another list and returns it. Blocks until an element is available otherwise. Deletes the list if the last element was moved.
= source:k destination:k (wherefrom: LEFT | RIGHT) (whereto: LEFT | RIGHT) timeout:d
@BLMOVEM | 8.10.0 | O(N) where N is the number of elements moved. | Moves several elements from one list to another and returns them. Blocks until the source holds enough elements otherwise.
= source:k destination:k (wherefrom: LEFT | RIGHT) (whereto: LEFT | RIGHT) timeout:d
= [amount: (count-block: COUNT=count:i | EXACTLY=exactly:i) (placement: OBO | BULK)]
@BLMPOP | 7.0.0 | O(N+M) where N is the number of provided keys and M is the number of elements returned. | Pops the first element from one of multiple lists. Blocks until an element is available otherwise. Deletes the list if the last element was popped.
= timeout:d numkeys:i key... (where: LEFT | RIGHT) [COUNT=count:i]
@BLPOP | 2.0.0 | O(N) where N is the number of provided keys. | Removes and returns the first element in a list. Blocks until an element is available otherwise. Deletes the list if the last element was popped.
= key... timeout:d
+ 6.0.0: `timeout` is interpreted as a double instead of an integer.
@BRPOP | 2.0.0 | O(N) where N is the number of provided keys. | Removes and returns the last element in a list. Blocks until an element is available otherwise. Deletes the list if the last element was popped.
= key... timeout:d
+ 6.0.0: `timeout` is interpreted as a double instead of an integer.
@BRPOPLPUSH | 2.2.0 | O(1) | Pops an element from a list, pushes it to another list and returns it. Block until an element is available otherwise. Deletes the list if the last element was popped.
= source:k destination:k timeout:d
+ 6.0.0: `timeout` is interpreted as a double instead of an integer.
@LINDEX | 1.0.0 | O(N) where N is the number of elements to traverse to get to the element at index. This makes asking for the first or the last element of the list O(1). | Returns an element from a list by its index.
= key index:i
@LINSERT | 2.2.0 | O(N) where N is the number of elements to traverse before seeing the value pivot. This means that inserting somewhere on the left end on the list (head) can be considered O(1) and inserting somewhere on the right end (tail) is O(N). | Inserts an element before or after another element in a list.
= key (where: BEFORE | AFTER) pivot element
@LLEN | 1.0.0 | O(1) | Returns the length of a list.
= key
@LMOVE | 6.2.0 | O(1) | Returns an element after popping it from one list and pushing it to another. Deletes the list if the last element was moved.
= source:k destination:k (wherefrom: LEFT | RIGHT) (whereto: LEFT | RIGHT)
@LMOVEM | 8.10.0 | O(N) where N is the number of elements moved. | Moves several elements from one list to another, one by one or as a block, and returns them. Deletes the source if it was emptied.
= source:k destination:k (wherefrom: LEFT | RIGHT) (whereto: LEFT | RIGHT)
= [amount: (count-block: COUNT=count:i | EXACTLY=exactly:i) (placement: OBO | BULK)]
@LMPOP | 7.0.0 | O(N+M) where N is the number of provided keys and M is the number of elements returned. | Returns multiple elements from a list after removing them. Deletes the list if the last element was popped.
= numkeys:i key... (where: LEFT | RIGHT) [COUNT=count:i]
@LPOP | 1.0.0 | O(N) where N is the number of elements returned | Returns the first elements in a list after removing it. Deletes the list if the last element was popped.
= key [count:i{6.2.0}]
+ 6.2.0: Added the `count` argument.
@LPOS | 6.0.6 | O(N) where N is the number of elements in the list, for the average case. When searching for elements near the head or the tail of the list, or when the MAXLEN option is provided, the command may run in constant time. | Returns the index of matching elements in a list.
= key element [RANK=rank:i] [COUNT=num-matches:i] [MAXLEN=len:i]
@LPUSH | 1.0.0 | O(1) for each element added, so O(N) to add N elements when the command is called with multiple arguments. | Prepends one or more elements to a list. Creates the key if it doesn't exist.
= key element...
+ 2.4.0: Accepts multiple `element` arguments.
@LPUSHX | 2.2.0 | O(1) for each element added, so O(N) to add N elements when the command is called with multiple arguments. | Prepends one or more elements to a list only when the list exists.
= key element...
+ 4.0.0: Accepts multiple `element` arguments.
@LRANGE | 1.0.0 | O(S+N) where S is the distance of start offset from HEAD for small lists, from nearest end (HEAD or TAIL) for large lists; and N is the number of elements in the specified range. | Returns a range of elements from a list.
= key start:i stop:i
@LREM | 1.0.0 | O(N+M) where N is the length of the list and M is the number of elements removed. | Removes elements from a list. Deletes the list if the last element was removed.
= key count:i element
@LSET | 1.0.0 | O(N) where N is the length of the list. Setting either the first or the last element of the list is O(1). | Sets the value of an element in a list by its index.
= key index:i element
@LTRIM | 1.0.0 | O(N) where N is the number of elements to be removed by the operation. | Removes elements from both ends a list. Deletes the list if all elements were trimmed.
= key start:i stop:i
@RPOP | 1.0.0 | O(N) where N is the number of elements returned | Returns and removes the last elements of a list. Deletes the list if the last element was popped.
= key [count:i{6.2.0}]
+ 6.2.0: Added the `count` argument.
@RPOPLPUSH | 1.2.0 | O(1) | Returns the last element of a list after removing and pushing it to another list. Deletes the list if the last element was popped.
= source:k destination:k
@RPUSH | 1.0.0 | O(1) for each element added, so O(N) to add N elements when the command is called with multiple arguments. | Appends one or more elements to a list. Creates the key if it doesn't exist.
= key element...
+ 2.4.0: Accepts multiple `element` arguments.
@RPUSHX | 2.2.0 | O(1) for each element added, so O(N) to add N elements when the command is called with multiple arguments. | Appends an element to a list only when the list exists.
= key element...
+ 4.0.0: Accepts multiple `element` arguments.
@SADD | 1.0.0 | O(1) for each element added, so O(N) to add N elements when the command is called with multiple arguments. | Adds one or more members to a set. Creates the key if it doesn't exist.
= key member...
+ 2.4.0: Accepts multiple `member` arguments.
@SCARD | 1.0.0 | O(1) | Returns the number of members in a set.
= key
@SDIFF | 1.0.0 | O(N) where N is the total number of elements in all given sets. | Returns the difference of multiple sets.
= key...
@SDIFFCARD | 8.10.0 | O(N) where N is the total number of elements in all given sets. | Returns the number of members of the difference of multiple sets.
= numkeys:i key... [LIMIT=limit:i]
@SDIFFSTORE | 1.0.0 | O(N) where N is the total number of elements in all given sets. | Stores the difference of multiple sets in a key.
= destination:k key...
@SINTER | 1.0.0 | O(N*M) worst case where N is the cardinality of the smallest set and M is the number of sets. | Returns the intersect of multiple sets.
= key...
@SINTERCARD | 7.0.0 | O(N*M) worst case where N is the cardinality of the smallest set and M is the number of sets. | Returns the number of members of the intersect of multiple sets.
= numkeys:i key... [LIMIT=limit:i]
@SINTERSTORE | 1.0.0 | O(N*M) worst case where N is the cardinality of the smallest set and M is the number of sets. | Stores the intersect of multiple sets in a key.
= destination:k key...
@SISMEMBER | 1.0.0 | O(1) | Determines whether a member belongs to a set.
= key member
@SMEMBERS | 1.0.0 | O(N) where N is the set cardinality. | Returns all members of a set.
= key
@SMISMEMBER | 6.2.0 | O(N) where N is the number of elements being checked for membership | Determines whether multiple members belong to a set.
= key member...
@SMOVE | 1.0.0 | O(1) | Moves a member from one set to another.
= source:k destination:k member
@SPOP | 1.0.0 | Without the count argument O(1), otherwise O(N) where N is the value of the passed count. | Returns one or more random members from a set after removing them. Deletes the set if the last member was popped.
= key [count:i{3.2.0}]
+ 3.2.0: Added the `count` argument.
@SRANDMEMBER | 1.0.0 | Without the count argument O(1), otherwise O(N) where N is the absolute value of the passed count. | Get one or multiple random members from a set
= key [count:i{2.6.0}]
+ 2.6.0: Added the optional `count` argument.
@SREM | 1.0.0 | O(N) where N is the number of members to be removed. | Removes one or more members from a set. Deletes the set if the last member was removed.
= key member...
+ 2.4.0: Accepts multiple `member` arguments.
@SSCAN | 2.8.0 | O(1) for every call. O(N) for a complete iteration, including enough command calls for the cursor to return back to 0. N is the number of elements inside the collection. | Iterates over members of a set.
= key cursor:i [MATCH=pattern] [COUNT=count:i]
@SUNION | 1.0.0 | O(N) where N is the total number of elements in all given sets. | Returns the union of multiple sets.
= key...
@SUNIONCARD | 8.10.0 | O(N) where N is the total number of elements in all given sets; with APPROX, O(N) with a small constant memory. | Returns the number of members of the union of multiple sets, exactly or approximately.
= numkeys:i key... [LIMIT=limit:i] [APPROX]
@SUNIONSTORE | 1.0.0 | O(N) where N is the total number of elements in all given sets. | Stores the union of multiple sets in a key.
= destination:k key...
@HDEL | 2.0.0 | O(N) where N is the number of fields to be removed. | Deletes one or more fields and their values from a hash. Deletes the hash if no fields remain.
= key field...
+ 2.4.0: Accepts multiple `field` arguments.
@HEXISTS | 2.0.0 | O(1) | Determines whether a field exists in a hash.
= key field
@HEXPIRE | 7.4.0 | O(N) where N is the number of specified fields | Set expiry for hash field using relative time to expire (seconds)
= key seconds:i [condition: NX | XX | GT | LT] (FIELDS=fields: numfields:i field...)
@HEXPIREAT | 7.4.0 | O(N) where N is the number of specified fields | Set expiry for hash field using an absolute Unix timestamp (seconds)
= key unix-time-seconds:t [condition: NX | XX | GT | LT] (FIELDS=fields: numfields:i field...)
@HEXPIRETIME | 7.4.0 | O(N) where N is the number of specified fields | Returns the expiration time of a hash field as a Unix timestamp, in seconds.
= key (FIELDS=fields: numfields:i field...)
@HGET | 2.0.0 | O(1) | Returns the value of a field in a hash.
= key field
@HGETALL | 2.0.0 | O(N) where N is the size of the hash. | Returns all fields and values in a hash.
= key
@HGETDEL | 8.0.0 | O(N) where N is the number of specified fields | Returns the value of a field and deletes it from the hash.
= key (FIELDS=fields: numfields:i field...)
@HGETEX | 8.0.0 | O(N) where N is the number of specified fields | Get the value of one or more fields of a given hash key, and optionally set their expiration.
= key [expiration: EX=seconds:i | PX=milliseconds:i | EXAT=unix-time-seconds:t | PXAT=unix-time-milliseconds:t | PERSIST]
= (FIELDS=fields: numfields:i field...)
@HIMPORT | 8.10.0 | Depends on subcommand. | A container for commands that load whole hashes from field lists named once per connection.
@HIMPORT|DISCARD | 8.10.0 | O(1) | Forgets one field list of this connection.
= fieldset
@HIMPORT|DISCARDALL | 8.10.0 | O(N) where N is the number of field lists of this connection. | Forgets every field list of this connection.
@HIMPORT|PREPARE | 8.10.0 | O(N) where N is the number of fields. | Names a list of field names for this connection.
= fieldset field...
@HIMPORT|SET | 8.10.0 | O(N) where N is the number of fields of the list. | Creates or replaces a hash from a field list and one value per field.
= key fieldset value...
@HINCRBY | 2.0.0 | O(1) | Increments the integer value of a field in a hash by a number. Uses 0 as initial value if the field doesn't exist.
= key field increment:i
@HINCRBYFLOAT | 2.6.0 | O(1) | Increments the floating point value of a field by a number. Uses 0 as initial value if the field doesn't exist.
= key field increment:d
@HKEYS | 2.0.0 | O(N) where N is the size of the hash. | Returns all fields in a hash.
= key
@HLEN | 2.0.0 | O(1) | Returns the number of fields in a hash.
= key
@HMGET | 2.0.0 | O(N) where N is the number of fields being requested. | Returns the values of all fields in a hash.
= key field...
@HMSET | 2.0.0 | O(N) where N is the number of fields being set. | Sets the values of multiple fields.
= key (data: field value)...
@HPERSIST | 7.4.0 | O(N) where N is the number of specified fields | Removes the expiration time for each specified field
= key (FIELDS=fields: numfields:i field...)
@HPEXPIRE | 7.4.0 | O(N) where N is the number of specified fields | Set expiry for hash field using relative time to expire (milliseconds)
= key milliseconds:i [condition: NX | XX | GT | LT] (FIELDS=fields: numfields:i field...)
@HPEXPIREAT | 7.4.0 | O(N) where N is the number of specified fields | Set expiry for hash field using an absolute Unix timestamp (milliseconds)
= key unix-time-milliseconds:t [condition: NX | XX | GT | LT] (FIELDS=fields: numfields:i field...)
@HPEXPIRETIME | 7.4.0 | O(N) where N is the number of specified fields | Returns the expiration time of a hash field as a Unix timestamp, in msec.
= key (FIELDS=fields: numfields:i field...)
@HPTTL | 7.4.0 | O(N) where N is the number of specified fields | Returns the TTL in milliseconds of a hash field.
= key (FIELDS=fields: numfields:i field...)
@HRANDFIELD | 6.2.0 | O(N) where N is the number of fields returned | Returns one or more random fields from a hash.
= key [options: count:i [WITHVALUES]]
@HSCAN | 2.8.0 | O(1) for every call. O(N) for a complete iteration, including enough command calls for the cursor to return back to 0. N is the number of elements inside the collection. | Iterates over fields and values of a hash.
= key cursor:i [MATCH=pattern] [COUNT=count:i] [NOVALUES{7.4.0}]
+ 7.4.0: Added the `NOVALUES` option.
@HSET | 2.0.0 | O(1) for each field/value pair added, so O(N) to add N field/value pairs when the command is called with multiple field/value pairs. | Creates or modifies the value of a field in a hash.
= key (data: field value)...
+ 4.0.0: Accepts multiple `field` and `value` arguments.
@HSETEX | 8.0.0 | O(N) where N is the number of fields being set. | Set the value of one or more fields of a given hash key, and optionally set their expiration.
= key [condition: FNX | FXX]
= [expiration: EX=seconds:i | PX=milliseconds:i | EXAT=unix-time-seconds:t | PXAT=unix-time-milliseconds:t | KEEPTTL]
= (FIELDS=fields: numfields:i (data: field value)...)
@HSETNX | 2.0.0 | O(1) | Sets the value of a field in a hash only when the field doesn't exist.
= key field value
@HSTRLEN | 3.2.0 | O(1) | Returns the length of the value of a field.
= key field
@HTTL | 7.4.0 | O(N) where N is the number of specified fields | Returns the TTL in seconds of a hash field.
= key (FIELDS=fields: numfields:i field...)
@HVALS | 2.0.0 | O(N) where N is the size of the hash. | Returns all values in a hash.
= key

)DOCS";

// A raw string with its own delimiter, so a bracket, quote or backslash in a text needs no escape
// and the literal ends just at the closing bracket followed by DOCS and a quote. Consecutive "="
// lines form one grammar and cannot be parsed singly: in CLIENT|KILL the groups "filter" and
// "new-format" open on the first line and close on the second. In `==equal:pure` the first "=" is
// the keyword itself and the second separates it from the name "equal". In GEORADIUS,
// `storekey:k@1` and `storedistkey:k@2` name their key specs outright, one for each alternative of
// the "store" group.
constexpr std::string_view PART_1 = R"DOCS(
@BZMPOP | 7.0.0 | O(K) + O(M*log(N)) where K is the number of provided keys, N being the number of elements in the sorted set, and M being the number of elements popped. | Removes and returns a member by score from one or more sorted sets. Blocks until a member is available otherwise. Deletes the sorted set if the last element was popped.
= timeout:d numkeys:i key... (where: MIN | MAX) [COUNT=count:i]
@BZPOPMAX | 5.0.0 | O(log(N)) with N being the number of elements in the sorted set. | Removes and returns the member with the highest score from one or more sorted sets. Blocks until a member available otherwise. Deletes the sorted set if the last element was popped.
= key... timeout:d
+ 6.0.0: `timeout` is interpreted as a double instead of an integer.
@BZPOPMIN | 5.0.0 | O(log(N)) with N being the number of elements in the sorted set. | Removes and returns the member with the lowest score from one or more sorted sets. Blocks until a member is available otherwise. Deletes the sorted set if the last element was popped.
= key... timeout:d
+ 6.0.0: `timeout` is interpreted as a double instead of an integer.
@ZADD | 1.2.0 | O(log(N)) for each item added, where N is the number of elements in the sorted set. | Adds one or more members to a sorted set, or updates their scores. Creates the key if it doesn't exist.
= key [condition: NX | XX]{3.0.2} [comparison: GT | LT]{6.2.0} [CH]{3.0.2} [INCR]{3.0.2} (data: score:d member)...
+ 2.4.0: Accepts multiple elements.
+ 3.0.2: Added the `XX`, `NX`, `CH` and `INCR` options.
+ 6.2.0: Added the `GT` and `LT` options.
@ZCARD | 1.2.0 | O(1) | Returns the number of members in a sorted set.
= key
@ZCOUNT | 2.0.0 | O(log(N)) with N being the number of elements in the sorted set. | Returns the count of members in a sorted set that have scores within a range.
= key min:d max:d
@ZDIFF | 6.2.0 | O(L + (N-K)log(N)) worst case where L is the total number of elements in all the sets, N is the size of the first set, and K is the size of the result set. | Returns the difference between multiple sorted sets.
= numkeys:i key... [WITHSCORES]
@ZDIFFSTORE | 6.2.0 | O(L + (N-K)log(N)) worst case where L is the total number of elements in all the sets, N is the size of the first set, and K is the size of the result set. | Stores the difference of multiple sorted sets in a key.
= destination:k numkeys:i key...
@ZINCRBY | 1.2.0 | O(log(N)) where N is the number of elements in the sorted set. | Increments the score of a member in a sorted set.
= key increment:i member
@ZINTER | 6.2.0 | O(N*K)+O(M*log(M)) worst case with N being the smallest input sorted set, K being the number of input sorted sets and M being the number of elements in the resulting sorted set. | Returns the intersect of multiple sorted sets.
= numkeys:i key... [WEIGHTS=weight:i...] [AGGREGATE=aggregate: SUM | MIN | MAX] [WITHSCORES]
@ZINTERCARD | 7.0.0 | O(N*K) worst case with N being the smallest input sorted set, K being the number of input sorted sets. | Returns the number of members of the intersect of multiple sorted sets.
= numkeys:i key... [LIMIT=limit:i]
@ZINTERSTORE | 2.0.0 | O(N*K)+O(M*log(M)) worst case with N being the smallest input sorted set, K being the number of input sorted sets and M being the number of elements in the resulting sorted set. | Stores the intersect of multiple sorted sets in a key.
= destination:k numkeys:i key... [WEIGHTS=weight:i...] [AGGREGATE=aggregate: SUM | MIN | MAX]
@ZLEXCOUNT | 2.8.9 | O(log(N)) with N being the number of elements in the sorted set. | Returns the number of members in a sorted set within a lexicographical range.
= key min max
@ZMPOP | 7.0.0 | O(K) + O(M*log(N)) where K is the number of provided keys, N being the number of elements in the sorted set, and M being the number of elements popped. | Returns the highest- or lowest-scoring members from one or more sorted sets after removing them. Deletes the sorted set if the last member was popped.
= numkeys:i key... (where: MIN | MAX) [COUNT=count:i]
@ZMSCORE | 6.2.0 | O(N) where N is the number of members being requested. | Returns the score of one or more members in a sorted set.
= key member...
@ZPOPMAX | 5.0.0 | O(log(N)*M) with N being the number of elements in the sorted set, and M being the number of elements popped. | Returns the highest-scoring members from a sorted set after removing them. Deletes the sorted set if the last member was popped.
= key [count:i]
@ZPOPMIN | 5.0.0 | O(log(N)*M) with N being the number of elements in the sorted set, and M being the number of elements popped. | Returns the lowest-scoring members from a sorted set after removing them. Deletes the sorted set if the last member was popped.
= key [count:i]
@ZRANDMEMBER | 6.2.0 | O(N) where N is the number of members returned | Returns one or more random members from a sorted set.
= key [options: count:i [WITHSCORES]]
@ZRANGE | 1.2.0 | O(log(N)+M) with N being the number of elements in the sorted set and M the number of elements returned. | Returns members in a sorted set within a range of indexes.
= key start stop [sortby: BYSCORE | BYLEX]{6.2.0} [REV]{6.2.0} [LIMIT=limit: offset:i count:i]{6.2.0} [WITHSCORES]
+ 6.2.0: Added the `REV`, `BYSCORE`, `BYLEX` and `LIMIT` options.
@ZRANGEBYLEX | 2.8.9 | O(log(N)+M) with N being the number of elements in the sorted set and M the number of elements being returned. If M is constant (e.g. always asking for the first 10 elements with LIMIT), you can consider it O(log(N)). | Returns members in a sorted set within a lexicographical range.
= key min max [LIMIT=limit: offset:i count:i]
@ZRANGEBYSCORE | 1.0.5 | O(log(N)+M) with N being the number of elements in the sorted set and M the number of elements being returned. If M is constant (e.g. always asking for the first 10 elements with LIMIT), you can consider it O(log(N)). | Returns members in a sorted set within a range of scores.
= key min:d max:d [WITHSCORES]{2.0.0} [LIMIT=limit: offset:i count:i]
+ 2.0.0: Added the `WITHSCORES` modifier.
@ZRANGESTORE | 6.2.0 | O(log(N)+M) with N being the number of elements in the sorted set and M the number of elements stored into the destination key. | Stores a range of members from sorted set in a key.
= dst:k src:k min max [sortby: BYSCORE | BYLEX] [REV] [LIMIT=limit: offset:i count:i]
@ZRANK | 2.0.0 | O(log(N)) | Returns the index of a member in a sorted set ordered by ascending scores.
= key member [WITHSCORE]{7.2.0}
+ 7.2.0: Added the optional `WITHSCORE` argument.
@ZREM | 1.2.0 | O(M*log(N)) with N being the number of elements in the sorted set and M the number of elements to be removed. | Removes one or more members from a sorted set. Deletes the sorted set if all members were removed.
= key member...
@ZREMRANGEBYLEX | 2.8.9 | O(log(N)+M) with N being the number of elements in the sorted set and M the number of elements removed by the operation. | Removes members in a sorted set within a lexicographical range. Deletes the sorted set if all members were removed.
= key min max
@ZREMRANGEBYRANK | 2.0.0 | O(log(N)+M) with N being the number of elements in the sorted set and M the number of elements removed by the operation. | Removes members in a sorted set within a range of indexes. Deletes the sorted set if all members were removed.
= key start:i stop:i
@ZREMRANGEBYSCORE | 1.2.0 | O(log(N)+M) with N being the number of elements in the sorted set and M the number of elements removed by the operation. | Removes members in a sorted set within a range of scores. Deletes the sorted set if all members were removed.
= key min:d max:d
@ZREVRANGE | 1.2.0 | O(log(N)+M) with N being the number of elements in the sorted set and M the number of elements returned. | Returns members in a sorted set within a range of indexes in reverse order.
= key start:i stop:i [WITHSCORES]
@ZREVRANGEBYLEX | 2.8.9 | O(log(N)+M) with N being the number of elements in the sorted set and M the number of elements being returned. If M is constant (e.g. always asking for the first 10 elements with LIMIT), you can consider it O(log(N)). | Returns members in a sorted set within a lexicographical range in reverse order.
= key max min [LIMIT=limit: offset:i count:i]
@ZREVRANGEBYSCORE | 2.2.0 | O(log(N)+M) with N being the number of elements in the sorted set and M the number of elements being returned. If M is constant (e.g. always asking for the first 10 elements with LIMIT), you can consider it O(log(N)). | Returns members in a sorted set within a range of scores in reverse order.
= key max:d min:d [WITHSCORES] [LIMIT=limit: offset:i count:i]
+ 2.1.6: `min` and `max` can be exclusive.
@ZREVRANK | 2.0.0 | O(log(N)) | Returns the index of a member in a sorted set ordered by descending scores.
= key member [WITHSCORE]{7.2.0}
+ 7.2.0: Added the optional `WITHSCORE` argument.
@ZSCAN | 2.8.0 | O(1) for every call. O(N) for a complete iteration, including enough command calls for the cursor to return back to 0. N is the number of elements inside the collection. | Iterates over members and scores of a sorted set.
= key cursor:i [MATCH=pattern] [COUNT=count:i]
@ZSCORE | 1.2.0 | O(1) | Returns the score of a member in a sorted set.
= key member
@ZUNION | 6.2.0 | O(N)+O(M*log(M)) with N being the sum of the sizes of the input sorted sets, and M being the number of elements in the resulting sorted set. | Returns the union of multiple sorted sets.
= numkeys:i key... [WEIGHTS=weight:i...] [AGGREGATE=aggregate: SUM | MIN | MAX] [WITHSCORES]
@ZUNIONSTORE | 2.0.0 | O(N)+O(M log(M)) with N being the sum of the sizes of the input sorted sets, and M being the number of elements in the resulting sorted set. | Stores the union of multiple sorted sets in a key.
= destination:k numkeys:i key... [WEIGHTS=weight:i...] [AGGREGATE=aggregate: SUM | MIN | MAX]
@GEOADD | 3.2.0 | O(log(N)) for each item added, where N is the number of elements in the sorted set. | Adds one or more members to a geospatial index. The key is created if it doesn't exist.
= key [condition: NX | XX]{6.2.0} [CH]{6.2.0} (data: longitude:d latitude:d member)...
+ 6.2.0: Added the `CH`, `NX` and `XX` options.
@GEODIST | 3.2.0 | O(1) | Returns the distance between two members of a geospatial index.
= key member1 member2 [unit: M | KM | FT | MI]
@GEOHASH | 3.2.0 | O(1) for each member requested. | Returns members from a geospatial index as geohash strings.
= key [member...]
@GEOPOS | 3.2.0 | O(1) for each member requested. | Returns the longitude and latitude of members from a geospatial index.
= key [member...]
@GEORADIUS | 3.2.0 | O(N+log(M)) where N is the number of elements inside the bounding box of the circular area delimited by center and radius and M is the number of items inside the index. | Queries a geospatial index for members within a distance from a coordinate, optionally stores the result.
= key longitude:d latitude:d radius:d (unit: M | KM | FT | MI) [WITHCOORD] [WITHDIST] [WITHHASH]
= [count-block: COUNT=count:i [ANY]{6.2.0}] [order: ASC | DESC] [store: STORE=storekey:k@1 | STOREDIST=storedistkey:k@2]
+ 6.2.0: Added the `ANY` option for `COUNT`.
@GEORADIUSBYMEMBER | 3.2.0 | O(N+log(M)) where N is the number of elements inside the bounding box of the circular area delimited by center and radius and M is the number of items inside the index. | Queries a geospatial index for members within a distance from a member, optionally stores the result.
= key member radius:d (unit: M | KM | FT | MI) [WITHCOORD] [WITHDIST] [WITHHASH]
= [count-block: COUNT=count:i [ANY]] [order: ASC | DESC] [store: STORE=storekey:k@1 | STOREDIST=storedistkey:k@2]
+ 6.2.0: Added the `ANY` option for `COUNT`.
@GEORADIUSBYMEMBER_RO | 3.2.10 | O(N+log(M)) where N is the number of elements inside the bounding box of the circular area delimited by center and radius and M is the number of items inside the index. | Returns members from a geospatial index that are within a distance from a member.
= key member radius:d (unit: M | KM | FT | MI) [WITHCOORD] [WITHDIST] [WITHHASH]
= [count-block: COUNT=count:i [ANY]] [order: ASC | DESC]
+ 6.2.0: Added the `ANY` option for `COUNT`.
@GEORADIUS_RO | 3.2.10 | O(N+log(M)) where N is the number of elements inside the bounding box of the circular area delimited by center and radius and M is the number of items inside the index. | Returns members from a geospatial index that are within a distance from a coordinate.
= key longitude:d latitude:d radius:d (unit: M | KM | FT | MI) [WITHCOORD] [WITHDIST] [WITHHASH]
= [count-block: COUNT=count:i [ANY]] [order: ASC | DESC]
+ 6.2.0: Added the `ANY` option for `COUNT`.
@GEOSEARCH | 6.2.0 | O(N+log(M)) where N is the number of elements in the grid-aligned bounding box area around the shape provided as the filter and M is the number of items inside the shape | Queries a geospatial index for members inside an area of a box or a circle.
= key (from: FROMMEMBER=member | (FROMLONLAT=fromlonlat: longitude:d latitude:d))
= (by: (BYRADIUS=circle: radius:d (unit: M | KM | FT | MI)) | (BYBOX=box: width:d height:d (unit: M | KM | FT | MI)))
= [order: ASC | DESC] [count-block: COUNT=count:i [ANY]] [WITHCOORD] [WITHDIST] [WITHHASH]
+ 7.0.0: Added support for uppercase unit names.
@GEOSEARCHSTORE | 6.2.0 | O(N+log(M)) where N is the number of elements in the grid-aligned bounding box area around the shape provided as the filter and M is the number of items inside the shape | Queries a geospatial index for members inside an area of a box or a circle, optionally stores the result.
= destination:k source:k (from: FROMMEMBER=member | (FROMLONLAT=fromlonlat: longitude:d latitude:d))
= (by: (BYRADIUS=circle: radius:d (unit: M | KM | FT | MI)) | (BYBOX=box: width:d height:d (unit: M | KM | FT | MI)))
= [order: ASC | DESC] [count-block: COUNT=count:i [ANY]] [STOREDIST]
+ 7.0.0: Added support for uppercase unit names.
@XACK | 5.0.0 | O(1) for each message ID processed. | Returns the number of messages that were successfully acknowledged by the consumer group member of a stream.
= key group id...
@XACKDEL | 8.2.0 | O(1) for each entry ID processed. | Acknowledges and conditionally deletes one or multiple entries for a stream consumer group.
= key group [condition: KEEPREF | DELREF | ACKED] (IDS=ids: numids:i id...)
@XADD | 5.0.0 | O(1) when adding a new entry, O(N) when trimming where N being the number of entries evicted. | Appends a new message to a stream. Creates the key if it doesn't exist.
= key [NOMKSTREAM]{6.2.0} [condition: KEEPREF | DELREF | ACKED]{8.2.0} [idempotency: (IDMP=idmp: producer-id iid) | (IDMPAUTO=idmpauto: producer-id)]{8.6.0}
= [trim: (strategy: MAXLEN | MINID{6.2.0}) [operator: ==equal:pure | ~=approximately:pure] threshold [LIMIT=count:i]{6.2.0}]
= (id-selector: *=auto-id:pure | id) (data: field value)...
+ 6.2.0: Added the `NOMKSTREAM` option, `MINID` trimming strategy and the `LIMIT` option.
+ 7.0.0: Added support for the `<ms>-*` explicit ID form.
+ 8.2.0: Added the `KEEPREF`, `DELREF` and `ACKED` options.
+ 8.6.0: Added the `IDMP` and `IDMPAUTO` options.
@XAUTOCLAIM | 6.2.0 | O(1) if COUNT is small. | Changes, or acquires, ownership of messages in a consumer group, as if the messages were delivered to as consumer group member.
= key group consumer min-idle-time start [COUNT=count:i] [JUSTID]
+ 7.0.0: Added an element to the reply array, containing deleted entries the command cleared from the PEL
@XCFGSET | 8.6.0 | O(1), or O(N) when a smaller entry cap removes N entries | Sets a stream's own settings: its entry cap, its max deleted entry ID and its idempotency duration and size.
= key [MAX-ENTRIES=max-entries:i] [MAX-DELETED-ENTRY-ID=max-deleted-entry-id] [IDMP-DURATION=idmp-duration:i] [IDMP-MAXSIZE=idmp-maxsize:i]
@XCLAIM | 5.0.0 | O(log N) with N being the number of messages in the PEL of the consumer group. | Changes, or acquires, ownership of a message in a consumer group, as if the message was delivered a consumer group member.
= key group consumer min-idle-time id... [IDLE=ms:i] [TIME=unix-time-milliseconds:t] [RETRYCOUNT=count:i] [FORCE] [JUSTID] [LASTID=lastid]
@XDEL | 5.0.0 | O(1) for each single item to delete in the stream, regardless of the stream size. | Returns the number of messages after removing them from a stream.
= key id...
@XDELEX | 8.2.0 | O(1) for each single item to delete in the stream, regardless of the stream size. | Deletes one or multiple entries from the stream.
= key [condition: KEEPREF | DELREF | ACKED] (IDS=ids: numids:i id...)
@XGROUP | 5.0.0 | Depends on subcommand. | A container for consumer groups commands.
@XGROUP|CREATE | 5.0.0 | O(1) | Creates a consumer group.
= key group (id-selector: id | $=new-id:pure) [MKSTREAM] [ENTRIESREAD=entries-read:i]{7.0.0}
+ 7.0.0: Added the `entries_read` named argument.
@XGROUP|CREATECONSUMER | 6.2.0 | O(1) | Creates a consumer in a consumer group.
= key group consumer
@XGROUP|DELCONSUMER | 5.0.0 | O(1) | Deletes a consumer from a consumer group.
= key group consumer
@XGROUP|DESTROY | 5.0.0 | O(N) where N is the number of entries in the group's pending entries list (PEL). | Destroys a consumer group.
= key group
@XGROUP|HELP | 5.0.0 | O(1) | Returns helpful text about the different subcommands.
@XGROUP|SETID | 5.0.0 | O(1) | Sets the last-delivered ID of a consumer group.
= key group (id-selector: id | $=new-id:pure) [ENTRIESREAD=entriesread:i]{7.0.0}
+ 7.0.0: Added the optional `entries_read` argument.
@XIDMPRECORD | 8.6.0 | O(1) | Records an idempotent producer's message ID against an entry the stream already holds.
= key producer-id iid id
@XINFO | 5.0.0 | Depends on subcommand. | A container for stream introspection commands.
@XINFO|CONSUMERS | 5.0.0 | O(1) | Returns a list of the consumers in a consumer group.
= key group
+ 7.2.0: Added the `inactive` field, and changed the meaning of `idle`.
@XINFO|GROUPS | 5.0.0 | O(1) | Returns a list of the consumer groups of a stream.
= key
+ 7.0.0: Added the `entries-read` and `lag` fields
@XINFO|HELP | 5.0.0 | O(1) | Returns helpful text about the different subcommands.
@XINFO|STREAM | 5.0.0 | O(1) | Returns information about a stream.
= key [full-block: FULL [COUNT=count:i]]{6.0.0}
+ 6.0.0: Added the `FULL` modifier.
+ 7.0.0: Added the `max-deleted-entry-id`, `entries-added`, `recorded-first-entry-id`, `entries-read` and `lag` fields
@XLEN | 5.0.0 | O(1) | Return the number of messages in a stream.
= key
@XNACK | 8.10.0 | O(N) where N is the number of entry IDs. | Hands pending entries of a consumer group back for delivery, keeping, lowering or exhausting their delivery counts.
= key group (mode: SILENT | FAIL | FATAL) (IDS=ids: numids:i id...)
@XPENDING | 5.0.0 | O(N) with N being the number of elements returned, so asking for a small fixed number of entries per call is O(1). O(M), where M is the total number of entries scanned when used with the IDLE filter. When the command returns just the summary and the list of consumers is small, it runs in O(1) time; otherwise, an additional O(N) time for iterating every consumer. | Returns the information and entries from a stream consumer group's pending entries list.
= key group [filters: [IDLE=min-idle-time:i]{6.2.0} start end count:i [consumer]]
+ 6.2.0: Added the `IDLE` option and exclusive range intervals.
@XRANGE | 5.0.0 | O(N) with N being the number of elements being returned. If N is constant (e.g. always asking for the first 10 elements with COUNT), you can consider it O(1). | Returns the messages from a stream within a range of IDs.
= key start end [COUNT=count:i]
+ 6.2.0: Added exclusive ranges.
@XREAD | 5.0.0 | For each stream mentioned: O(N) with N being the number of elements being returned, it means that XREAD-ing with a fixed COUNT is O(1). Note that when the BLOCK option is used, XADD will pay O(M) time in order to serve the M clients blocked on the stream getting new data. | Returns messages from multiple streams with IDs greater than the ones requested. Blocks until a message is available otherwise.
= [COUNT=count:i] [BLOCK=milliseconds:i] (STREAMS=streams: key... id...)
@XREADGROUP | 5.0.0 | For each stream mentioned: O(M) with M being the number of elements returned. If M is constant (e.g. always asking for the first 10 elements with COUNT), you can consider it O(1). On the other side when XREADGROUP blocks, XADD will pay the O(N) time in order to serve the N clients blocked on the stream getting new data. | Returns new or historical messages from a stream for a consumer in a group. Blocks until a message is available otherwise.
= (GROUP=group-block: group consumer) [COUNT=count:i] [BLOCK=milliseconds:i] [CLAIM=min-idle-time:i]{8.4.0} [NOACK] (STREAMS=streams: key... id...)
+ 8.4.0: Added the `CLAIM` option.
@XREVRANGE | 5.0.0 | O(N) with N being the number of elements returned. If N is constant (e.g. always asking for the first 10 elements with COUNT), you can consider it O(1). | Returns the messages from a stream within a range of IDs in reverse order.
= key end start [COUNT=count:i]
+ 6.2.0: Added exclusive ranges.
@XSETID | 5.0.0 | O(1) | An internal command for replicating stream values.
= key last-id [ENTRIESADDED=entries-added:i]{7.0.0} [MAXDELETEDID=max-deleted-id]{7.0.0}
+ 7.0.0: Added the `entries_added` and `max_deleted_entry_id` arguments.
@XTRIM | 5.0.0 | O(N), with N being the number of evicted entries. Constant times are very small however, since entries are organized in macro nodes containing multiple entries that can be released with a single deallocation. | Deletes messages from the beginning of a stream.
= key (trim: (strategy: MAXLEN | MINID{6.2.0}) [operator: ==equal:pure | ~=approximately:pure] threshold [LIMIT=count:i]{6.2.0}) [condition: KEEPREF | DELREF | ACKED]{8.2.0}
+ 6.2.0: Added the `MINID` trimming strategy and the `LIMIT` option.
+ 8.2.0: Added the `KEEPREF`, `DELREF` and `ACKED` options.

@ACL | 6.0.0 | Depends on subcommand. | A container for Access List Control commands.
@ACL|CAT | 6.0.0 | O(1) since the categories and commands are a fixed set. | Lists the ACL categories, or the commands inside a category.
= [category]
@ACL|DELUSER | 6.0.0 | O(1) amortized time considering the typical user. | Deletes ACL users, and terminates their connections.
= username...
@ACL|DRYRUN | 7.0.0 | O(1). | Simulates the execution of a command by a user, without executing the command.
= username command [arg...]
@ACL|GENPASS | 6.0.0 | O(1) | Generates a pseudorandom, secure password that can be used to identify ACL users.
= [bits:i]
@ACL|GETUSER | 6.0.0 | O(N). Where N is the number of password, command and pattern rules that the user has. | Lists the ACL rules of a user.
= username
+ 6.2.0: Added Pub/Sub channel patterns.
+ 7.0.0: Added selectors and changed the format of key and channel patterns from a list to their rule representation.
@ACL|HELP | 6.0.0 | O(1) | Returns helpful text about the different subcommands.
@ACL|LIST | 6.0.0 | O(N). Where N is the number of configured users. | Dumps the effective rules in ACL file format.
@ACL|LOAD | 6.0.0 | O(N). Where N is the number of configured users. | Reloads the rules from the configured ACL file.
@ACL|LOG | 6.0.0 | O(N) with N being the number of entries shown. | Lists recent security events generated due to ACL rejections.
= [operation: count:i | RESET]
+ 7.2.0: Added entry ID, timestamp created, and timestamp last updated.
@ACL|SAVE | 6.0.0 | O(N). Where N is the number of configured users. | Saves the effective ACL rules in the configured ACL file.
@ACL|SETUSER | 6.0.0 | O(N). Where N is the number of rules provided. | Creates and modifies an ACL user and its rules.
= username [rule...]
+ 6.2.0: Added Pub/Sub channel patterns.
+ 7.0.0: Added selectors and key based permissions.
@ACL|USERS | 6.0.0 | O(N). Where N is the number of configured users. | Lists all ACL users.
@ACL|WHOAMI | 6.0.0 | O(1) | Returns the authenticated username of the current connection.
@AUTH | 1.0.0 | O(N) where N is the number of passwords defined for the user | Authenticates the connection.
= [username{6.0.0}] password
+ 6.0.0: Added ACL style (username and password).
@BACKUP | 8.10.0 | Depends on subcommand. | A container for online backup commands.
@BACKUP|ABORT | 8.10.0 | O(1) | Stops the backup in progress and removes its files.
@BACKUP|CLEANUP | 8.10.0 | O(N) where N is the number of files left by interrupted backups. | Removes the files that interrupted backups left behind.
@BACKUP|HELP | 8.10.0 | O(1) | Returns helpful text about the different subcommands.
@BACKUP|LIST | 8.10.0 | O(1) | Lists the files of the last backup.
@BACKUP|SEAL | 8.10.0 | O(1) | Ends the backup in progress: its incremental log stops and the backup is complete.
@BACKUP|START | 8.10.0 | O(1) | Starts an online backup: a base image and an incremental log.
@BACKUP|STATUS | 8.10.0 | O(1) | Returns the state of the last backup.
@BGREWRITEAOF | 1.0.0 | O(1) | Asynchronously rewrites the append-only file to disk.
@BGSAVE | 1.0.0 | O(1) | Asynchronously saves the database(s) to disk.
= [SCHEDULE]{3.2.2}
+ 3.2.2: Added the `SCHEDULE` option.
@CLIENT | 2.4.0 | Depends on subcommand. | A container for client connection commands.
@CLIENT|CACHING | 6.0.0 | O(1) | Instructs the server whether to track the keys in the next request.
= (mode: YES | NO)
@CLIENT|GETNAME | 2.6.9 | O(1) | Returns the name of the connection.
@CLIENT|GETREDIR | 6.0.0 | O(1) | Returns the client ID to which the connection's tracking notifications are redirected.
@CLIENT|HELP | 5.0.0 | O(1) | Returns helpful text about the different subcommands.
@CLIENT|ID | 5.0.0 | O(1) | Returns the unique client ID of the connection.
@CLIENT|INFO | 6.2.0 | O(1) | Returns information about the connection.
@CLIENT|KILL | 2.4.0 | O(N) where N is the number of client connections | Terminates open connections.
= (filter: ip-port | (new-format: [client-type: TYPE=normal:pure | TYPE=master:pure | TYPE=slave:pure | TYPE=replica:pure | TYPE=pubsub:pure]{2.8.12}
= [USER=username] [ADDR=addr] [LADDR=laddr]{6.2.0} [ID=client-id:i] [SKIPME=skipme: YES | NO] [MAXAGE=maxage:i]{7.4.0})...)
+ 2.8.12: Added new filter format.
+ 2.8.12: `ID` option.
+ 3.2.0: Added `master` type in for `TYPE` option.
+ 5.0.0: Replaced `slave` `TYPE` with `replica`. `slave` still supported for backward compatibility.
+ 6.2.0: `LADDR` option.
+ 7.4.0: `MAXAGE` option.
@CLIENT|LIST | 2.4.0 | O(N) where N is the number of client connections | Lists open connections.
= [client-type: TYPE=normal:pure | TYPE=master:pure | TYPE=replica:pure | TYPE=pubsub:pure]{5.0.0} [ID=client-id:i...]{6.2.0}
+ 2.8.12: Added unique client `id` field.
+ 5.0.0: Added optional `TYPE` filter.
+ 6.0.0: Added `user` field.
+ 6.2.0: Added `argv-mem`, `tot-mem`, `laddr` and `redir` fields and the optional `ID` filter.
+ 7.0.0: Added `resp`, `multi-mem`, `rbs` and `rbp` fields.
+ 7.0.3: Added `ssub` field.
+ 7.4.0: Added `lib-name` and `lib-ver` fields.
@CLIENT|NO-EVICT | 7.0.0 | O(1) | Sets the client eviction mode of the connection.
= (enabled: ON | OFF)
@CLIENT|NO-TOUCH | 7.2.0 | O(1) | Controls whether commands sent by the client affect the LRU/LFU of accessed keys.
= (enabled: ON | OFF)
@CLIENT|PAUSE | 3.0.0 | O(1) | Suspends commands processing.
= timeout:i [mode: WRITE | ALL]{6.2.0}
+ 6.2.0: `CLIENT PAUSE WRITE` mode added along with the `mode` option.
@CLIENT|REPLY | 3.2.0 | O(1) | Instructs the server whether to reply to commands.
= (action: ON | OFF | SKIP)
@CLIENT|SETINFO | 7.2.0 | O(1) | Sets information specific to the client or connection.
= (attr: LIB-NAME=libname | LIB-VER=libver)
@CLIENT|SETNAME | 2.6.9 | O(1) | Sets the connection name.
= connection-name
@CLIENT|TRACKING | 6.0.0 | O(1). Some options may introduce additional complexity. | Controls server-assisted client-side caching for the connection.
= (status: ON | OFF) [REDIRECT=client-id:i] [PREFIX=prefix**] [BCAST] [OPTIN] [OPTOUT] [NOLOOP]
@CLIENT|TRACKINGINFO | 6.2.0 | O(1) | Returns information about server-assisted client-side caching for the connection.
@CLIENT|UNBLOCK | 5.0.0 | O(log N) where N is the number of client connections | Unblocks a client blocked by a blocking command from a different connection.
= client-id:i [unblock-type: TIMEOUT | ERROR]
@CLIENT|UNPAUSE | 6.2.0 | O(N) Where N is the number of paused clients | Resumes processing commands from paused clients.
@COMMAND | 2.8.13 | O(N) where N is the total number of commands | Returns detailed information about all commands.
@COMMAND|COUNT | 2.8.13 | O(1) | Returns a count of commands.
@COMMAND|DOCS | 7.0.0 | O(N) where N is the number of commands to look up | Returns documentary information about one, multiple or all commands.
= [command-name...]
@COMMAND|GETKEYS | 2.8.13 | O(N) where N is the number of arguments to the command | Extracts the key names from an arbitrary command.
= command [arg...]
@COMMAND|GETKEYSANDFLAGS | 7.0.0 | O(N) where N is the number of arguments to the command | Extracts the key names and access flags for an arbitrary command.
= command [arg...]
@COMMAND|HELP | 5.0.0 | O(1) | Returns helpful text about the different subcommands.
@COMMAND|INFO | 2.8.13 | O(N) where N is the number of commands to look up | Returns information about one, multiple or all commands.
= [command-name...]
@COMMAND|LIST | 7.0.0 | O(N) where N is the total number of commands | Returns a list of command names.
= [FILTERBY=filterby: MODULE=module-name | ACLCAT=category | PATTERN=pattern]
@CONFIG | 2.0.0 | Depends on subcommand. | A container for server configuration commands.
@CONFIG|GET | 2.0.0 | O(N) when N is the number of configuration parameters provided | Returns the effective values of configuration parameters.
= parameter...
+ 7.0.0: Added the ability to pass multiple pattern parameters in one call
@CONFIG|HELP | 5.0.0 | O(1) | Returns helpful text about the different subcommands.
@CONFIG|RESETSTAT | 2.0.0 | O(1) | Resets the server's statistics.
@CONFIG|REWRITE | 2.8.0 | O(1) | Persists the effective configuration to file.
)DOCS";

// Starts with CONFIG|SET, whose container CONFIG is in PART_1, so a container and its subcommands
// can lie in different parts, but a record with its "=", "+" and "!" lines stays within one. A
// subcommand's name holds a bar without blanks, while the bars between header fields have blanks
// around them: `@CLUSTER|PEERMARKS |  | O(1) | ...` is the name, an empty version, the complexity
// and the summary. Keep the empty field, or the complexity moves into the version's place.
// CLUSTER|KEYSLOT writes `key:s` because a bare `key` would be typed as a key instead of a string.
constexpr std::string_view PART_2 = R"DOCS(
@CONFIG|SET | 2.0.0 | O(N) when N is the number of configuration parameters provided | Sets configuration parameters in-flight.
= (data: parameter value)...
+ 7.0.0: Added the ability to set multiple parameters in one call.
@DBSIZE | 1.0.0 | O(1) | Returns the number of keys in the database.
@DEBUG | 1.0.0 | Depends on subcommand. | A container for debugging commands.
! doc_flags syscmd
@ECHO | 1.0.0 | O(1) | Returns the given string.
= message
@FAILOVER | 6.2.0 | O(1) | Starts a coordinated failover from a server to one of its replicas.
= [TO=target: host port:i [FORCE]] [ABORT] [TIMEOUT=milliseconds:i]
@FLUSHALL | 1.0.0 | O(N) where N is the total number of keys in all databases | Removes all keys from all databases.
= [flush-type: ASYNC{4.0.0} | SYNC{6.2.0}]
+ 4.0.0: Added the `ASYNC` flushing mode modifier.
+ 6.2.0: Added the `SYNC` flushing mode modifier.
@FLUSHDB | 1.0.0 | O(N) where N is the number of keys in the selected database | Remove all keys from the current database.
= [flush-type: ASYNC{4.0.0} | SYNC{6.2.0}]
+ 4.0.0: Added the `ASYNC` flushing mode modifier.
+ 6.2.0: Added the `SYNC` flushing mode modifier.
@HELLO | 6.0.0 | O(1) | Handshakes with the Redis server.
= [arguments: protover:i [AUTH=auth: username password] [SETNAME=clientname]]
+ 6.2.0: `protover` made optional; when called without arguments the command reports the current connection's context.
@HOTKEYS | 8.6.0 | Depends on subcommand. | A container for hot-key sampling commands.
@HOTKEYS|GET | 8.6.0 | O(K) where K is the number of keys reported | Returns the hot keys of the sampling session.
@HOTKEYS|HELP | 8.6.0 | O(1) | Returns helpful text about the different subcommands.
@HOTKEYS|RESET | 8.6.0 | O(1) | Ends the sampling session and forgets its results.
@HOTKEYS|START | 8.6.0 | O(1) | Starts a sampling session of the keys commands touch.
= [METRICS=metrics: count:i [CPU] [NET]] [COUNT=k:i] [DURATION=seconds:i] [SAMPLE=ratio:i] [SLOTS=slots: count:i slot:i...]
@HOTKEYS|STOP | 8.6.0 | O(1) | Stops the sampling session, keeping its results.
@INFO | 1.0.0 | O(1) | Returns information and statistics about the server.
= [section...]
+ 7.0.0: Added support for taking multiple section arguments.
@LASTSAVE | 1.0.0 | O(1) | Returns the Unix timestamp of the last successful save to disk.
@LATENCY | 2.8.13 | Depends on subcommand. | A container for latency diagnostics commands.
@LATENCY|DOCTOR | 2.8.13 | O(1) | Returns a human-readable latency analysis report.
@LATENCY|GRAPH | 2.8.13 | O(1) | Returns a latency graph for an event.
= event
@LATENCY|HELP | 2.8.13 | O(1) | Returns helpful text about the different subcommands.
@LATENCY|HISTOGRAM | 7.0.0 | O(N) where N is the number of commands with latency information being retrieved. | Returns the cumulative distribution of latencies of a subset or all commands.
= [command...]
@LATENCY|HISTORY | 2.8.13 | O(1) | Returns timestamp-latency samples for an event.
= event
@LATENCY|LATEST | 2.8.13 | O(1) | Returns the latest latency samples for all events.
@LATENCY|RESET | 2.8.13 | O(1) | Resets the latency data for one or more events.
= [event...]
@LOLWUT | 5.0.0 | N/A | Displays computer art and the server version
= [VERSION=version:i]
@MEMORY | 4.0.0 | Depends on subcommand. | A container for memory diagnostics commands.
@MEMORY|DOCTOR | 4.0.0 | O(1) | Outputs a memory problems report.
@MEMORY|HELP | 4.0.0 | O(1) | Returns helpful text about the different subcommands.
@MEMORY|MALLOC-STATS | 4.0.0 | Depends on how much memory is allocated, could be slow | Returns the allocator statistics.
@MEMORY|PURGE | 4.0.0 | Depends on how much memory is allocated, could be slow | Asks the allocator to release memory.
@MEMORY|STATS | 4.0.0 | O(1) | Returns details about memory usage.
@MEMORY|USAGE | 4.0.0 | O(N) where N is the number of samples. | Estimates the memory usage of a key.
= key [SAMPLES=count:i]
@MODULE | 4.0.0 | Depends on subcommand. | A container for module commands.
@MODULE|HELP | 5.0.0 | O(1) | Returns helpful text about the different subcommands.
@MODULE|LIST | 4.0.0 | O(N) where N is the number of loaded modules. | Returns all loaded modules.
@MODULE|LOAD | 4.0.0 | O(1) | Loads a module.
= path [arg...]
@MODULE|LOADEX | 7.0.0 | O(1) | Loads a module using extended parameters.
= path [CONFIG=configs: name value**] [ARGS=args...]
@MODULE|UNLOAD | 4.0.0 | O(1) | Unloads a module.
= name
@MONITOR | 1.0.0 | N/A | Listens for all requests received by the server in real-time.
@PING | 1.0.0 | O(1) | Returns the server's liveliness response.
= [message]
@PSYNC | 2.8.0 | N/A | An internal command used in replication.
= replicationid offset:i
@QUIT | 1.0.0 | O(1) | Closes the connection.
@READONLY | 3.0.0 | O(1) | Enables read-only queries for a connection to a Redis Cluster replica node.
@READWRITE | 3.0.0 | O(1) | Enables read-write queries for a connection to a Reids Cluster replica node.
@REPLCONF | 3.0.0 | O(1) | An internal command for configuring the replication stream.
! doc_flags syscmd
@REPLICAOF | 5.0.0 | O(1) | Configures a server as replica of another, or promotes it to a master.
= (args: (host-port: host port:i) | (no-one: NO ONE))
@RESET | 6.2.0 | O(1) | Resets the connection.
@ROLE | 2.8.12 | O(1) | Returns the replication role.
@SAVE | 1.0.0 | O(N) where N is the total number of keys in all databases | Synchronously saves the database(s) to disk.
@SELECT | 1.0.0 | O(1) | Changes the selected database.
= index:i
@SHUTDOWN | 1.0.0 | O(N) when saving, where N is the total number of keys in all databases when saving data, otherwise O(1) | Synchronously saves the database(s) to disk and shuts down the Redis server.
= [save-selector: NOSAVE | SAVE] [NOW]{7.0.0} [FORCE]{7.0.0} [ABORT]{7.0.0}
+ 7.0.0: Added the `NOW`, `FORCE` and `ABORT` modifiers.
@SLAVEOF | 1.0.0 | O(1) | Sets a Redis server as a replica of another, or promotes it to being a master.
= (args: (host-port: host port:i) | (no-one: NO ONE))
! deprecated_since 5.0.0
! replaced_by `REPLICAOF`
! doc_flags deprecated
@SLOWLOG | 2.2.12 | Depends on subcommand. | A container for slow log commands.
@SLOWLOG|GET | 2.2.12 | O(N) where N is the number of entries returned | Returns the slow log's entries.
= [count:i]
+ 4.0.0: Added client IP address, port and name to the reply.
@SLOWLOG|HELP | 6.2.0 | O(1) | Show helpful text about the different subcommands
@SLOWLOG|LEN | 2.2.12 | O(1) | Returns the number of entries in the slow log.
@SLOWLOG|RESET | 2.2.12 | O(N) where N is the number of entries in the slowlog | Clears all entries from the slow log.
@SWAPDB | 4.0.0 | O(N) where N is the count of clients watching or blocking on keys from both databases. | Swaps two Redis databases.
= index1:i index2:i
@SYNC | 1.0.0 | N/A | An internal command used in replication.
@TIME | 2.6.0 | O(1) | Returns the server time.
@DISCARD | 2.0.0 | O(N), when N is the number of queued commands | Discards a transaction.
@EXEC | 1.2.0 | Depends on commands in the transaction | Executes all commands in a transaction.
@MULTI | 1.2.0 | O(1) | Starts a transaction.
@UNWATCH | 2.2.0 | O(1) | Forgets about watched keys of a transaction.
@WATCH | 2.2.0 | O(1) for every key. | Monitors changes to keys to determine the execution of a transaction.
= key...
@PSUBSCRIBE | 2.0.0 | O(N) where N is the number of patterns to subscribe to. | Listens for messages published to channels that match one or more patterns.
= pattern...
@PUBLISH | 2.0.0 | O(N+M) where N is the number of clients subscribed to the receiving channel and M is the total number of subscribed patterns (by any client). | Posts a message to a channel.
= channel message
@PUBSUB | 2.8.0 | Depends on subcommand. | A container for Pub/Sub commands.
@PUBSUB|CHANNELS | 2.8.0 | O(N) where N is the number of active channels, and assuming constant time pattern matching (relatively short channels and patterns) | Returns the active channels.
= [pattern]
@PUBSUB|HELP | 6.2.0 | O(1) | Returns helpful text about the different subcommands.
@PUBSUB|NUMPAT | 2.8.0 | O(1) | Returns a count of unique pattern subscriptions.
@PUBSUB|NUMSUB | 2.8.0 | O(N) for the NUMSUB subcommand, where N is the number of requested channels | Returns a count of subscribers to channels.
= [channel...]
@PUBSUB|SHARDCHANNELS | 7.0.0 | O(N) where N is the number of active shard channels, and assuming constant time pattern matching (relatively short shard channels). | Returns the active shard channels.
= [pattern]
@PUBSUB|SHARDNUMSUB | 7.0.0 | O(N) for the SHARDNUMSUB subcommand, where N is the number of requested shard channels | Returns the count of subscribers of shard channels.
= [shardchannel...]
@PUNSUBSCRIBE | 2.0.0 | O(N) where N is the number of patterns to unsubscribe. | Stops listening to messages published to channels that match one or more patterns.
= [pattern...]
@SPUBLISH | 7.0.0 | O(N) where N is the number of clients subscribed to the receiving shard channel. | Post a message to a shard channel
= shardchannel message
@SSUBSCRIBE | 7.0.0 | O(N) where N is the number of shard channels to subscribe to. | Listens for messages published to shard channels.
= shardchannel...
@SUBSCRIBE | 2.0.0 | O(N) where N is the number of channels to subscribe to. | Listens for messages published to channels.
= channel...
@SUNSUBSCRIBE | 7.0.0 | O(N) where N is the number of shard channels to unsubscribe. | Stops listening to messages posted to shard channels.
= [shardchannel...]
@UNSUBSCRIBE | 2.0.0 | O(N) where N is the number of channels to unsubscribe. | Stops listening to messages posted to channels.
= [channel...]
@EVAL | 2.6.0 | Depends on the script that is executed. | Executes a server-side Lua script.
= script numkeys:i [key...] [arg...]
@EVALSHA | 2.6.0 | Depends on the script that is executed. | Executes a server-side Lua script by SHA1 digest.
= sha1 numkeys:i [key...] [arg...]
@EVALSHA_RO | 7.0.0 | Depends on the script that is executed. | Executes a read-only server-side Lua script by SHA1 digest.
= sha1 numkeys:i [key...] [arg...]
@EVAL_RO | 7.0.0 | Depends on the script that is executed. | Executes a read-only server-side Lua script.
= script numkeys:i [key...] [arg...]
@FCALL | 7.0.0 | Depends on the function that is executed. | Invokes a function.
= function numkeys:i [key...] [arg...]
@FCALL_RO | 7.0.0 | Depends on the function that is executed. | Invokes a read-only function.
= function numkeys:i [key...] [arg...]
@FUNCTION | 7.0.0 | Depends on subcommand. | A container for function commands.
@FUNCTION|DELETE | 7.0.0 | O(1) | Deletes a library and its functions.
= library-name
@FUNCTION|DUMP | 7.0.0 | O(N) where N is the number of functions | Dumps all libraries into a serialized binary payload.
@FUNCTION|FLUSH | 7.0.0 | O(N) where N is the number of functions deleted | Deletes all libraries and functions.
= [flush-type: ASYNC | SYNC]
@FUNCTION|HELP | 7.0.0 | O(1) | Returns helpful text about the different subcommands.
@FUNCTION|KILL | 7.0.0 | O(1) | Terminates a function during execution.
@FUNCTION|LIST | 7.0.0 | O(N) where N is the number of functions | Returns information about all libraries.
= [LIBRARYNAME=library-name-pattern] [WITHCODE]
@FUNCTION|LOAD | 7.0.0 | O(1) (considering compilation time is redundant) | Creates a library.
= [REPLACE] function-code
@FUNCTION|RESTORE | 7.0.0 | O(N) where N is the number of functions on the payload | Restores all libraries from a payload.
= serialized-value [policy: FLUSH | APPEND | REPLACE]
@FUNCTION|STATS | 7.0.0 | O(1) | Returns information about a function during execution.
@SCRIPT | 2.6.0 | Depends on subcommand. | A container for Lua scripts management commands.
@SCRIPT|DEBUG | 3.2.0 | O(1) | Sets the debug mode of server-side Lua scripts.
= (mode: YES | SYNC | NO)
@SCRIPT|EXISTS | 2.6.0 | O(N) with N being the number of scripts to check (so checking a single script is an O(1) operation). | Determines whether server-side Lua scripts exist in the script cache.
= sha1...
@SCRIPT|FLUSH | 2.6.0 | O(N) with N being the number of scripts in cache | Removes all server-side Lua scripts from the script cache.
= [flush-type: ASYNC | SYNC]{6.2.0}
+ 6.2.0: Added the `ASYNC` and `SYNC` flushing mode modifiers.
@SCRIPT|HELP | 5.0.0 | O(1) | Returns helpful text about the different subcommands.
@SCRIPT|KILL | 2.6.0 | O(1) | Terminates a server-side Lua script during execution.
@SCRIPT|LOAD | 2.6.0 | O(N) with N being the length in bytes of the script body. | Loads a server-side Lua script to the script cache.
= script

@ASKING | 3.0.0 | O(1) | Signals that a cluster client is following an -ASK redirect.
@CLUSTER | 3.0.0 | Depends on subcommand. | A container for Redis Cluster commands.
@CLUSTER|ADDSLOTS | 3.0.0 | O(N) where N is the total number of hash slot arguments | Assigns new hash slots to a node.
= slot:i...
@CLUSTER|ADDSLOTSRANGE | 7.0.0 | O(N) where N is the total number of the slots between the start slot and end slot arguments. | Assigns new hash slot ranges to a node.
= (range: start-slot:i end-slot:i)...
@CLUSTER|BUMPEPOCH | 3.0.0 | O(1) | Advances the cluster config epoch.
@CLUSTER|COUNT-FAILURE-REPORTS | 3.0.0 | O(N) where N is the number of failure reports | Returns the number of active failure reports active for a node.
= node-id
@CLUSTER|COUNTKEYSINSLOT | 3.0.0 | O(1) | Returns the number of keys in a hash slot.
= slot:i
@CLUSTER|DELSLOTS | 3.0.0 | O(N) where N is the total number of hash slot arguments | Sets hash slots as unbound for a node.
= slot:i...
@CLUSTER|DELSLOTSRANGE | 7.0.0 | O(N) where N is the total number of the slots between the start slot and end slot arguments. | Sets hash slot ranges as unbound for a node.
= (range: start-slot:i end-slot:i)...
@CLUSTER|FAILOVER | 3.0.0 | O(1) | Forces a replica to perform a manual failover of its master.
= [options: FORCE | TAKEOVER]
@CLUSTER|FLUSHSLOTS | 3.0.0 | O(1) | Deletes all slots information from a node.
@CLUSTER|FORGET | 3.0.0 | O(1) | Removes a node from the nodes table.
= node-id
@CLUSTER|GETKEYSINSLOT | 3.0.0 | O(N) where N is the number of requested keys | Returns the key names in a hash slot.
= slot:i count:i
@CLUSTER|HELP | 5.0.0 | O(1) | Returns helpful text about the different subcommands.
@CLUSTER|INFO | 3.0.0 | O(1) | Returns information about the state of a node.
@CLUSTER|KEYSLOT | 3.0.0 | O(N) where N is the number of bytes in the key | Returns the hash slot for a key.
= key:s
@CLUSTER|LINKS | 7.0.0 | O(N) where N is the total number of Cluster nodes | Returns a list of all TCP links to and from peer nodes.
@CLUSTER|MEET | 3.0.0 | O(1) | Forces a node to handshake with another node.
= ip port:i [cluster-bus-port:i]
@CLUSTER|MIGRATION | 8.4.0 | O(N) where N is the number of slot ranges | Starts, cancels and reports atomic slot migrations.
= (subcommand: (import: IMPORT (range: start-slot:i end-slot:i)...) | (cancel: CANCEL (selector: ID=task-id | ALL)) | (status: STATUS [selector: ID=task-id | ALL]))
@CLUSTER|MYID | 3.0.0 | O(1) | Returns the ID of a node.
@CLUSTER|MYSHARDID | 7.2.0 | O(1) | Returns the shard ID of a node.
@CLUSTER|NODES | 3.0.0 | O(N) where N is the total number of Cluster nodes | Returns the cluster configuration for a node.
@CLUSTER|PEERMARKS |  | O(1) | An internal command by which a node marks the requests it sends another node.
= [arg...]
! doc_flags syscmd
@CLUSTER|PEERNONCE |  | O(1) | An internal command by which a node asks another for the challenge it proves itself with on a connection.
! doc_flags syscmd
@CLUSTER|PEERPROOF |  | O(1) | An internal command by which a node proves to another that a connection is its own.
= node-id peer-node-id proof
! doc_flags syscmd
@CLUSTER|REPLICAS | 5.0.0 | O(N) where N is the number of replicas. | Lists the replica nodes of a master node.
= node-id
@CLUSTER|REPLICATE | 3.0.0 | O(1) | Configure a node as replica of a master node.
= node-id
@CLUSTER|RESET | 3.0.0 | O(N) where N is the number of known nodes. The command may execute a FLUSHALL as a side effect. | Resets a node.
= [reset-type: HARD | SOFT]
@CLUSTER|SAVECONFIG | 3.0.0 | O(1) | Forces a node to save the cluster configuration to disk.
@CLUSTER|SCHEMACHECK |  | O(1) | An internal command by which a master asks another whether a search-schema change it spread still holds there.
= command [arg...]
! doc_flags syscmd
@CLUSTER|SET-CONFIG-EPOCH | 3.0.0 | O(1) | Sets the configuration epoch for a new node.
= config-epoch:i
@CLUSTER|SETSLOT | 3.0.0 | O(1) | Binds a hash slot to a node.
= slot:i (subcommand: IMPORTING=importing | MIGRATING=migrating | NODE=node | STABLE)
@CLUSTER|SHARDS | 7.0.0 | O(N) where N is the total number of cluster nodes | Returns the mapping of cluster slots to shards.
@CLUSTER|SLAVES | 3.0.0 | O(N) where N is the number of replicas. | Lists the replica nodes of a master node.
= node-id
! deprecated_since 5.0.0
! replaced_by `CLUSTER REPLICAS`
! doc_flags deprecated
@CLUSTER|SLOT-STATS | 8.2.0 | O(N) where N is the total number of slots based on arguments. O(N*log(N)) with ORDERBY subcommand. | Return an array of slot usage statistics for slots assigned to the current node.
= (filter: (SLOTSRANGE=slotsrange: start-slot:i end-slot:i) | (ORDERBY=orderby: metric [LIMIT=limit:i] [order: ASC | DESC]))
@CLUSTER|SLOTS | 3.0.0 | O(N) where N is the total number of Cluster nodes | Returns the mapping of cluster slots to nodes.
+ 4.0.0: Added node IDs.
+ 7.0.0: Added additional networking metadata field.
@CLUSTER|SYNCSLOTS |  | O(1) | An internal command used between the nodes of an atomic slot migration.
= subcommand [arg...]
! doc_flags syscmd
@ARCOUNT | 8.10.0 | O(1) | Returns the number of elements of an array.
= key
@ARDEL | 8.10.0 | O(N) where N is the number of positions given. | Deletes the elements at one or more positions of an array.
= key index:i...
@ARDELRANGE | 8.10.0 | O(N) where N is the number of positions in the ranges. | Deletes the elements within one or more ranges of positions of an array.
= key (range: start:i end:i)...
@ARGET | 8.10.0 | O(1) | Returns the element at a position of an array.
= key index:i
@ARGETRANGE | 8.10.0 | O(N) where N is the number of positions in the range. | Returns the elements within a range of positions of an array.
= key start:i end:i
@ARGREP | 8.10.0 | O(N) where N is the number of elements in the range. | Returns the positions, or the elements, within a range that match one or more predicates.
= key start:i end:i (predicate: EXACT=exact | MATCH=match | GLOB=glob:p | RE=re)...
= [combine: AND | OR] [LIMIT=limit:i] [WITHVALUES] [NOCASE]
@ARINFO | 8.10.0 | O(S) where S is the number of slices of the array. | Returns information about an array and its storage.
= key [FULL]
@ARINSERT | 8.10.0 | O(N) where N is the number of values. | Inserts values at the insertion cursor of an array and moves the cursor.
= key value...
@ARLASTITEMS | 8.10.0 | O(N) where N is the count. | Returns the last elements inserted into an array.
= key count:i [REV]
@ARLEN | 8.10.0 | O(1) | Returns the length of an array: the highest set position plus one.
= key
@ARMGET | 8.10.0 | O(N) where N is the number of positions given. | Returns the elements at several positions of an array.
= key index:i...
@ARMSET | 8.10.0 | O(N) where N is the number of pairs. | Sets the elements at several positions of an array.
= key (data: index:i value)...
@ARNEXT | 8.10.0 | O(1) | Returns the position of an array's insertion cursor.
= key
@AROP | 8.10.0 | O(N) where N is the number of elements in the range. | Folds the elements within a range of positions: sums, extremes, counts and bitwise operations.
= key start:i end:i (operation: SUM | MIN | MAX | AND | OR | XOR | USED | MATCH=match-value) 
@ARRING | 8.10.0 | O(N) where N is the number of values. | Inserts values into an array used as a ring of a given size.
= key size:i value...
@ARSCAN | 8.10.0 | O(N) where N is the number of elements in the range. | Returns the positions and elements of the set positions within a range.
= key start:i end:i [LIMIT=limit:i]
@ARSEEK | 8.10.0 | O(1) | Moves the insertion cursor of an array.
= key index:i
@ARSET | 8.10.0 | O(N) where N is the number of values. | Sets one or more consecutive elements of an array from a position.
= key index:i value...
@VADD | 8.0.0 | O(log(N)) for each element added, where N is the number of elements in the vector set. | Add one or more elements to a vector set, or update its vector if it already exists
= key [REDUCE=dim:i] (format: FP32=vector | (VALUES=values: num:i vector...)) element [CAS] [quantization: NOQUANT | Q8 | BIN]
= [EF=build-exploration-factor:i] [SETATTR=attributes] [M=numlinks:i]
@VCARD | 8.0.0 | O(1) | Return the number of elements in a vector set
= key
@VDIM | 8.0.0 | O(1) | Return the dimension of vectors in the vector set
= key
@VEMB | 8.0.0 | O(1) | Return the vector associated with an element
= key element [RAW]
@VGETATTR | 8.0.0 | O(1) | Retrieve the JSON attributes of elements
= key element
@VINFO | 8.0.0 | O(1) | Return information about a vector set
= key
@VISMEMBER | 8.0.0 | O(1) | Check if an element exists in a vector set
= key element
@VLINKS | 8.0.0 | O(1) | Return the neighbors of an element at each layer in the HNSW graph
= key element [WITHSCORES]
@VRANDMEMBER | 8.0.0 | O(N) for N random elements | Return one or multiple random members from a vector set
= key [count:i]
@VRANGE | 8.2.0 | O(log(K)+M) where K is the number of elements in the start prefix, and M is the number of elements returned. | Return elements in a lexicographical range
= key start end [count:i]
@VREM | 8.0.0 | O(log(N)) for each element removed, where N is the number of elements in the vector set. | Remove an element from a vector set
= key element
@VSETATTR | 8.0.0 | O(1) | Associate or remove the JSON attributes of elements
= key element json
@VSIM | 8.0.0 | O(log(N)) where N is the number of elements in the vector set. | Return elements by vector similarity
= key (format: ELE=element | FP32=vector | (VALUES=values: num:i vector...)) [WITHSCORES] [WITHATTRIBS]{8.2.0} [COUNT=num:i]
= [EPSILON=delta:d] [EF=search-exploration-factor:i] [FILTER=expression] [FILTER-EF=max-filtering-effort:i] [TRUTH] [NOTHREAD]
+ 8.2.0: Added the `WITHATTRIBS` option.

@JSON.ARRAPPEND | 1.0.0 | O(1) when path is evaluated to a single value, O(N) when path is evaluated to multiple values, where N is the size of the key | Append one or more JSON values into the array at path after the last element in it.
= key [path] value...
@JSON.ARRINDEX | 1.0.0 | O(N) when path is evaluated to a single value where N is the size of the array, O(N) when path is evaluated to multiple values, where N is the size of the key | Returns the index of the first occurrence of a JSON scalar value in the array at path
= key path value [range: start:i [stop:i]]
@JSON.ARRINSERT | 1.0.0 | O(N) when path is evaluated to a single value where N is the size of the array, O(N) when path is evaluated to multiple values, where N is the size of the key | Inserts the JSON scalar(s) value at the specified index in the array at path
= key path index:i value...
@JSON.ARRLEN | 1.0.0 | O(1) where path is evaluated to a single value, O(N) where path is evaluated to multiple values, where N is the size of the key | Returns the length of the array at path
= key [path]
@JSON.ARRPOP | 1.0.0 | O(N) when path is evaluated to a single value where N is the size of the array and the specified index is not the last element, O(1) when path is evaluated to a single value and the specified index is the last element, or O(N) when path is evaluated to multiple values, where N is the size of the key | Removes and returns the element at the specified index in the array at path
= key [path-index: path [index:i]]
@JSON.ARRTRIM | 1.0.0 | O(N) when path is evaluated to a single value where N is the size of the array, O(N) when path is evaluated to multiple values, where N is the size of the key | Trims the array at path to contain only the specified inclusive range of indices from start to stop
= key path start:i stop:i
@JSON.CLEAR | 2.0.0 | O(N) when path is evaluated to a single value where N is the size of the values, O(N) when path is evaluated to multiple values, where N is the size of the key | Clears all values from an array or an object and sets numeric values to `0`
= key [path]
@JSON.DEBUG | 1.0.0 | N/A | Debugging container command
@JSON.DEBUG|HELP |  | N/A | Shows helpful information
@JSON.DEBUG|MEMORY |  | O(N) when path is evaluated to a single value, where N is the size of the value, O(N) when path is evaluated to multiple values, where N is the size of the key | Reports the size in bytes of a key
= key [path]
@JSON.DEL | 1.0.0 | O(N) when path is evaluated to a single value where N is the size of the deleted value, O(N) when path is evaluated to multiple values, where N is the size of the key | Deletes a value
= key [path]
@JSON.FORGET | 1.0.0 | O(N) when path is evaluated to a single value where N is the size of the deleted value, O(N) when path is evaluated to multiple values, where N is the size of the key | Deletes a value
= key [path]
@JSON.GET | 1.0.0 | O(N) when path is evaluated to a single value where N is the size of the value, O(N) when path is evaluated to multiple values, where N is the size of the key | Gets the value at one or more paths in JSON serialized form
= key [INDENT=indent] [NEWLINE=newline] [SPACE=space] [path...]
@JSON.MERGE | 2.6.0 | O(M+N) when path is evaluated to a single value where M is the size of the original value (if it exists) and N is the size of the new value, O(M+N) when path is evaluated to multiple values where M is the size of the key and N is the size of the new value * the number of original values in the key | Merges a given JSON value into matching paths. Consequently, JSON values at matching paths are updated, deleted, or expanded with new children
= key path value
@JSON.MGET | 1.0.0 | O(M*N) when path is evaluated to a single value where M is the number of keys and N is the size of the value, O(N1+N2+...+Nm) when path is evaluated to multiple values where m is the number of keys and Ni is the size of the i-th key | Returns the values at a path from one or more keys
= key... path
@JSON.MSET | 2.6.0 | O(K*(M+N)) where k is the number of keys in the command, when path is evaluated to a single value where M is the size of the original value (if it exists) and N is the size of the new value, or O(K*(M+N)) when path is evaluated to multiple values where M is the size of the key and N is the size of the new value * the number of original values in the key | Sets or updates the JSON value of one or more keys
= (triplet: key path value)...
@JSON.NUMINCRBY | 1.0.0 | O(1) when path is evaluated to a single value, O(N) when path is evaluated to multiple values, where N is the size of the key | Increments the numeric value at path by a value
= key path value:d
@JSON.NUMMULTBY | 1.0.0 | O(1) when path is evaluated to a single value, O(N) when path is evaluated to multiple values, where N is the size of the key | Multiplies the numeric value at path by a value
= key path value:d
! deprecated_since 2.6.0
@JSON.OBJKEYS | 1.0.0 | O(N) when path is evaluated to a single value, where N is the number of keys in the object, O(N) when path is evaluated to multiple values, where N is the size of the key | Returns the JSON keys of the object at path
= key [path]
@JSON.OBJLEN | 1.0.0 | O(1) when path is evaluated to a single value, O(N) when path is evaluated to multiple values, where N is the size of the key | Returns the number of keys of the object at path
= key [path]
@JSON.RESP | 1.0.0 | O(N) when path is evaluated to a single value, where N is the size of the value, O(N) when path is evaluated to multiple values, where N is the size of the key | Returns the JSON value at path in Redis Serialization Protocol (RESP)
= key [path]
! deprecated_since 2.6.0
@JSON.SET | 1.0.0 | O(M+N) when path is evaluated to a single value where M is the size of the original value (if it exists) and N is the size of the new value, O(M+N) when path is evaluated to multiple values where M is the size of the key and N is the size of the new value * the number of original values in the key | Sets or updates the JSON value at a path
= key path value [condition: NX | XX] [FPHA=type]
@JSON.STRAPPEND | 1.0.0 | O(1) when path is evaluated to a single value, O(N) when path is evaluated to multiple values, where N is the size of the key | Appends a string to a JSON string value at path
= key [path] value
@JSON.STRLEN | 1.0.0 | O(1) when path is evaluated to a single value, O(N) when path is evaluated to multiple values, where N is the size of the key | Returns the length of the JSON String at path in key
= key [path]
@JSON.TOGGLE | 2.0.0 | O(1) when path is evaluated to a single value, O(N) when path is evaluated to multiple values, where N is the size of the key | Toggles a boolean value
= key path
@JSON.TYPE | 1.0.0 | O(1) when path is evaluated to a single value, O(N) when path is evaluated to multiple values, where N is the size of the key | Returns the type of the JSON value at path
= key [path]
@TS.ADD | 1.0.0 | O(M) when M is the amount of compaction rules or O(1) with no compaction | Append a sample to a time series
= key timestamp value:d [RETENTION=retentionPeriod:i] [ENCODING=enc: COMPRESSED | UNCOMPRESSED] [CHUNK_SIZE=size:i]
= [DUPLICATE_POLICY=policy] [ON_DUPLICATE=policy_ovr] [IGNORE=ignore: ignoreMaxTimediff:i ignoreMaxValDiff:d] [LABELS=labels: label value...]
+ 1.8.0: Added the `ON_DUPLICATE` option.
@TS.ALTER | 1.0.0 | O(N) where N is the number of labels requested to update | Update the retention, chunk size, duplicate policy, and labels of an existing time series
= key [RETENTION=retentionPeriod:i] [CHUNK_SIZE=size:i] [DUPLICATE_POLICY=policy] [IGNORE=ignore: ignoreMaxTimediff:i ignoreMaxValDiff:d]
= [LABELS=labels: label value...]
+ 1.8.0: Added the `DUPLICATE_POLICY` option.
@TS.CREATE | 1.0.0 | O(1) | Create a new time series
= key [RETENTION=retentionPeriod:i] [ENCODING=enc: COMPRESSED | UNCOMPRESSED] [CHUNK_SIZE=size:i] [DUPLICATE_POLICY=policy]
= [IGNORE=ignore: ignoreMaxTimediff:i ignoreMaxValDiff:d] [LABELS=labels: label value...]
+ 1.8.0: Added the `DUPLICATE_POLICY` option.
@TS.CREATERULE | 1.0.0 | O(1) | Create a compaction rule
= sourceKey:k destKey:k (AGGREGATION=aggregation: aggregator bucketDuration:i) [alignTimestamp:i]
)DOCS";

// Some headers here have empty fields: `@FT.CONFIG |  | N/A | ` has no version and no summary and
// ends in a blank after the last bar, which an editor that strips trailing blanks would remove
// from the literal. A suffix belongs to the item or group it directly follows. In FT.AGGREGATE,
// `[REDUCE=reduce: function nargs:i arg... [AS=name]]...` sits inside `[GROUPBY=groupby: ...]...`:
// the dots after `arg` repeat that argument, the next ones the whole REDUCE block within one
// GROUPBY, and the last ones GROUPBY with all it holds. Moving a bracket past the dots changes
// what repeats.
constexpr std::string_view PART_3 = R"DOCS(
@TS.DECRBY | 1.0.0 | O(M) when M is the amount of compaction rules or O(1) with no compaction | Decrease the value of the sample with the maximum existing timestamp, or create a new sample with a value equal to the value of the sample with the maximum existing timestamp with a given decrement
= key subtrahend:d [TIMESTAMP=timestamp] [RETENTION=retentionPeriod:i] [UNCOMPRESSED] [CHUNK_SIZE=size:i] [LABELS=labels: label value...]
@TS.DEL | 1.6.0 | O(N) where N is the number of data points that will be removed | Delete all samples between two timestamps for a given time series
= key fromTimestamp:i toTimestamp:i
@TS.DELETERULE | 1.0.0 | O(1) | Delete a compaction rule
= sourceKey:k destKey:k
@TS.GET | 1.0.0 | O(1) | Get the sample with the highest timestamp from a given time series
= key [LATEST]
@TS.INCRBY | 1.0.0 | O(M) when M is the amount of compaction rules or O(1) with no compaction | Increase the value of the sample with the maximum existing timestamp, or create a new sample with a value equal to the value of the sample with the maximum existing timestamp with a given increment
= key addend:d [TIMESTAMP=timestamp] [RETENTION=retentionPeriod:i] [UNCOMPRESSED] [CHUNK_SIZE=size:i] [LABELS=labels: label value...]
@TS.INFO | 1.0.0 | O(1) | Returns information and statistics for a time series
= key [DEBUG]
@TS.MADD | 1.0.0 | O(N*M) when N is the amount of series updated and M is the amount of compaction rules or O(N) with no compaction | Append new samples to one or more time series
= (sample: key timestamp value:d)...
@TS.MGET | 1.0.0 | O(n) where n is the number of time-series that match the filters | Get the sample with the highest timestamp from each time series matching a specific filter
= [LATEST] [labels: WITHLABELS | SELECTED_LABELS=label...] (FILTER=filter: filterExpr...)
@TS.MRANGE | 1.0.0 | O(n/m+k) where n = Number of data points, m = Chunk size (data points per chunk), k = Number of data points that are in the requested ranges | Query a range across multiple time series by filters in forward direction
= fromTimestamp toTimestamp [LATEST] [FILTER_BY_TS=Timestamp:i...] [FILTER_BY_VALUE=filter-by-value: min:d max:d]
= [labels: WITHLABELS | SELECTED_LABELS=label...] [COUNT=count:i] [ALIGN=value]
= [aggregation: AGGREGATION=aggregator bucketDuration:i [BUCKETTIMESTAMP=bt] [EMPTY]] (FILTER=filter: filterExpr...)
= [GROUPBY=groupby: label REDUCE=reducer]
@TS.MREVRANGE | 1.4.0 | O(n/m+k) where n = Number of data points, m = Chunk size (data points per chunk), k = Number of data points that are in the requested ranges | Query a range across multiple time-series by filters in reverse direction
= fromTimestamp toTimestamp [LATEST] [FILTER_BY_TS=Timestamp:i...] [FILTER_BY_VALUE=filter-by-value: min:d max:d]
= [labels: WITHLABELS | SELECTED_LABELS=label...] [COUNT=count:i] [ALIGN=value]
= [aggregation: AGGREGATION=aggregator bucketDuration:i [BUCKETTIMESTAMP=bt] [EMPTY]] (FILTER=filter: filterExpr...)
= [GROUPBY=groupby: label REDUCE=reducer]
@TS.NRANGE | 8.10.0 | O(n/m+k) over the named series where n = Number of data points, m = Chunk size (data points per chunk), k = Number of data points that are in the requested ranges | Query a range across the named time series in forward direction
= numkeys:i key... fromTimestamp toTimestamp [LATEST] [FILTER_BY_TS=Timestamp:i...] [FILTER_BY_VALUE=filter-by-value: min:d max:d]
= [labels: WITHLABELS | SELECTED_LABELS=label...] [COUNT=count:i] [ALIGN=value]
= [aggregation: AGGREGATION=aggregator bucketDuration:i [BUCKETTIMESTAMP=bt] [EMPTY]]
@TS.NREVRANGE | 8.10.0 | O(n/m+k) over the named series where n = Number of data points, m = Chunk size (data points per chunk), k = Number of data points that are in the requested ranges | Query a range across the named time series in reverse direction
= numkeys:i key... fromTimestamp toTimestamp [LATEST] [FILTER_BY_TS=Timestamp:i...] [FILTER_BY_VALUE=filter-by-value: min:d max:d]
= [labels: WITHLABELS | SELECTED_LABELS=label...] [COUNT=count:i] [ALIGN=value]
= [aggregation: AGGREGATION=aggregator bucketDuration:i [BUCKETTIMESTAMP=bt] [EMPTY]]
@TS.QUERYINDEX | 1.0.0 | O(n) where n is the number of time-series that match the filters | Get all time series keys matching a filter list
= filterExpr...
@TS.QUERYLABELS | 8.10.0 | O(n) where n is the number of time-series that match the filters | Get the label names, or the values of one label, of the time series matching a filter list
= (mode: LABELS | VALUES=label) (FILTER=filter: filterExpr...)
@TS.RANGE | 1.0.0 | O(n/m+k) where n = Number of data points, m = Chunk size (data points per chunk), k = Number of data points that are in the requested range | Query a range in forward direction
= key fromTimestamp toTimestamp [LATEST] [FILTER_BY_TS=Timestamp:i...] [FILTER_BY_VALUE=filter-by-value: min:d max:d]
= [COUNT=count:i] [ALIGN=value] [aggregation: AGGREGATION=aggregator bucketDuration:i [BUCKETTIMESTAMP=bt] [EMPTY]]
+ 1.8.0: Added the `FILTER_BY_TS`, `FILTER_BY_VALUE` and `ALIGN` options.
@TS.READ | 8.10.0 | O(k) where k is the number of samples returned | Read the samples of a time series from a timestamp on, optionally waiting for new ones
= key timestamp [BLOCK=block: milliseconds:i min-count:i] [MAX_COUNT=max-count:i]
@TS.REVRANGE | 1.4.0 | O(n/m+k) where n = Number of data points, m = Chunk size (data points per chunk), k = Number of data points that are in the requested range | Query a range in reverse direction
= key fromTimestamp toTimestamp [LATEST] [FILTER_BY_TS=Timestamp:i...] [FILTER_BY_VALUE=filter-by-value: min:d max:d]
= [COUNT=count:i] [ALIGN=value] [aggregation: AGGREGATION=aggregator bucketDuration:i [BUCKETTIMESTAMP=bt] [EMPTY]]
@FT.AGGREGATE | 1.1.0 | O(1) | Run a search query on an index and perform aggregate transformations on the results
= index query [VERBATIM] [LOAD=load: count:i field...] [TIMEOUT=timeout:i]
= [GROUPBY=groupby: nargs:i property... [REDUCE=reduce: function nargs:i arg... [AS=name]]...]...
= [SORTBY=sortby: nargs:i [property-order: property (order: ASC | DESC)]... [MAX=num:i]]
= [APPLY=apply: expression AS=name]... [LIMIT=limit: offset:i num:i] [FILTER=filter]
= [WITHCURSOR=cursor: [COUNT=read_size:i] [MAXIDLE=idle_time:i]] [PARAMS=params: nargs:i (values: name value)...] [DIALECT=dialect:i]
@FT.ALIASADD | 1.0.0 | O(1) | Adds an alias to the index
= alias index
@FT.ALIASDEL | 1.0.0 | O(1) | Deletes an alias from the index
= alias
@FT.ALIASLIST | 8.10.0 | O(N) where N is the number of aliases | Lists the aliases of an index
= index
@FT.ALIASUPDATE | 1.0.0 | O(1) | Adds or updates an alias to the index
= alias index
@FT.ALTER | 1.0.0 | O(N) where N is the number of keys in the keyspace | Adds a new field to the index
= index [SKIPINITIALSCAN] SCHEMA ADD field options
@FT.CONFIG |  | N/A | 
@FT.CONFIG|GET | 1.0.0 | O(1) | Retrieves runtime configuration options
= option
! deprecated_since 8.0.0
@FT.CONFIG|HELP | 1.0.0 | O(1) | Help description of runtime configuration options
= option
! deprecated_since 8.0.0
@FT.CONFIG|SET | 1.0.0 | O(1) | Sets runtime configuration options
= option value
! deprecated_since 8.0.0
@FT.CREATE | 1.0.0 | O(K) at creation where K is the number of fields, O(N) if scanning the keyspace is triggered, where N is the number of keys in the keyspace | Creates an index with the given spec
= index [ON=data_type: HASH | JSON] [PREFIX=prefix: count:i prefix...] [FILTER=filter] [LANGUAGE=default_lang]
= [LANGUAGE_FIELD=lang_attribute] [SCORE=default_score:d] [SCORE_FIELD=score_attribute] [PAYLOAD_FIELD=payload_attribute]
= [MAXTEXTFIELDS] [TEMPORARY=seconds:d] [NOOFFSETS] [NOHL] [NOFIELDS] [NOFREQS] [STOPWORDS=stopwords: count:i [stopword...]]
= [SKIPINITIALSCAN] SCHEMA (field: field_name [AS=alias] (field_type: TEXT | TAG | NUMERIC | GEO | VECTOR | GEOSHAPE) [SORTABLE [UNF]] [NOINDEX])...
@FT.CURSOR |  | N/A | 
@FT.CURSOR|DEL | 1.1.0 | O(1) | Deletes a cursor
= index cursor_id:i
@FT.CURSOR|READ | 1.1.0 | O(1) | Reads from a cursor
= index cursor_id:i [COUNT=read_size:i]
@FT.DEBUG |  | N/A | 
@FT.DEBUG|COMPACT |  | O(N) where N is the number of deleted vectors | Compacts the vector graphs of an index at once
= index
@FT.DICTADD | 1.4.0 | O(1) | Adds terms to a dictionary
= dict term...
@FT.DICTDEL | 1.4.0 | O(1) | Deletes terms from a dictionary
= dict term...
@FT.DICTDUMP | 1.4.0 | O(N), where N is the size of the dictionary | Dumps all terms in the given dictionary
= dict
@FT.DROPINDEX | 2.0.0 | O(1) or O(N) if documents are deleted, where N is the number of keys in the keyspace | Deletes the index
= index [delete-docs: DD]
@FT.EXPLAIN | 1.0.0 | O(1) | Returns the execution plan for a complex query
= index query [DIALECT=dialect:i]
@FT.EXPLAINCLI | 1.0.0 | O(1) | Returns the execution plan for a complex query
= index query [DIALECT=dialect:i]
@FT.HYBRID | 8.4.0 | O(N+M) where N and M are the numbers of results of the text and the vector query | Runs a text query and a vector query against an index and fuses their results
= index (SEARCH=search: query [SCORER=scorer]) (VSIM=vsim: field vector [method: (KNN=knn: count:i k:i) | (RANGE=range: count:i radius:d)])
= [COMBINE=combine: method [argument...]] [LOAD=load: count:i field...] [LIMIT=limit: offset:i num:i] [PARAMS=params: nargs:i (values: name value)...]
@FT.INFO | 1.0.0 | O(1) | Returns information and statistics on the index
= index
@FT.PROFILE | 2.2.0 | O(N) | Performs a `FT.SEARCH` or `FT.AGGREGATE` command and collects performance information
= index (querytype: SEARCH | AGGREGATE) [LIMITED] QUERY query
@FT.SEARCH | 1.0.0 | O(N) | Searches the index with a textual query, returning either documents or just ids
= index query [NOCONTENT] [VERBATIM] [NOSTOPWORDS] [WITHSCORES] [WITHPAYLOADS] [WITHSORTKEYS]
= [FILTER=filter: numeric_field min:d max:d]... [GEOFILTER=geo_filter: geo_field lon:d lat:d radius:d (radius_type: M | KM | MI | FT)]...
= [INKEYS=in_keys: count:i key...] [INFIELDS=in_fields: count:i field...] [RETURN=return: count:i (identifiers: identifier [AS=property])...]
= [SUMMARIZE=summarize: [FIELDS=fields: count:i field...] [FRAGS=num:i] [LEN=fragsize:i] [SEPARATOR=separator]]
= [HIGHLIGHT=highlight: [FIELDS=fields: count:i field...] [TAGS=tags: open close]] [SLOP=slop:i] [TIMEOUT=timeout:i] [INORDER]
= [LANGUAGE=language] [EXPANDER=expander] [SCORER=scorer] [EXPLAINSCORE] [PAYLOAD=payload]
= [SORTBY=sortby: sortby [order: ASC | DESC] [WITHCOUNT]] [LIMIT=limit: offset:i num:i] [PARAMS=params: nargs:i (values: name value)...] [DIALECT=dialect:i]
@FT.SPELLCHECK | 1.4.0 | O(1) | Performs spelling correction on a query, returning suggestions for misspelled terms
= index query [DISTANCE=distance:i] [TERMS=terms: (inclusion: INCLUDE | EXCLUDE) dictionary [terms...]]... [DIALECT=dialect:i]
@FT.SYNDUMP | 1.2.0 | O(1) | Dumps the contents of a synonym group
= index
@FT.SYNUPDATE | 1.2.0 | O(1) | Creates or updates a synonym group with additional terms
= index synonym_group_id [SKIPINITIALSCAN] term...
@FT.TAGVALS | 1.0.0 | O(N) | Returns the distinct tags indexed in a Tag field
= index field_name
@FT._LIST | 2.0.0 | O(1) | Returns a list of all existing indexes
)DOCS";

// clang-format on

constexpr std::array<std::string_view, 4> PARTS = {PART_0, PART_1, PART_2, PART_3};

}  // namespace

// Hands out a view of the constant array without copying any text. The array and the literals it
// points to have static storage, so the span, and any string_view cut out of a text, stays valid
// until the program ends; a record may therefore keep views into them. The elements come in the
// order of PARTS, which puts the CONFIG container (PART_1) before CONFIG|SET (PART_2). A further
// part has to be listed in PARTS and counted in its size: a fifth initialiser with the size left
// at 4 does not compile, while a size of 5 with four initialisers yields an empty last text.
std::span<const std::string_view> source_texts() { return PARTS; }

}  // namespace velmor::command_table::docs
